#include "tests/support/pg_server.h"

#include <libpq-fe.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>

#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/run_command.h"

namespace testing_support {

namespace {

constexpr const char* kBinDir = "/usr/lib/postgresql/15/bin";
constexpr const char* kTemplate = "s3ha_template";
// Every log record starts with this, so that continuation lines of a statement are told apart.
constexpr std::string_view kLogPrefix = "[pg ";

// Runs a PostgreSQL program, as the postgres account when we are root.
CommandResult RunPg(const std::string& program, std::vector<std::string> args, std::chrono::seconds limit) {
  std::vector<std::string> argv = {std::string(kBinDir) + "/" + program};
  argv.insert(argv.end(), args.begin(), args.end());
  argv = AsPostgres(std::move(argv));
  const std::map<std::string, std::string> env = {
      {"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}, {"LANG", "C"}, {"TZ", "UTC"}};
  return RunCommand(argv, env, limit);
}

void MustRunPg(const std::string& program, std::vector<std::string> args, std::chrono::seconds limit) {
  const CommandResult r = RunPg(program, std::move(args), limit);
  if (r.exit_status != 0) {
    throw std::runtime_error(program + " failed (status " + std::to_string(r.exit_status) + "): " + r.err + r.out);
  }
}

struct PgConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct PgResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};

std::unique_ptr<PGconn, PgConnDeleter> Connect(const std::string& conninfo) {
  const std::string app(PgServer::kHelperApplication);
  const char* keys[] = {"dbname", "connect_timeout", "application_name", nullptr};
  const char* values[] = {conninfo.c_str(), "10", app.c_str(), nullptr};
  std::unique_ptr<PGconn, PgConnDeleter> conn(PQconnectdbParams(keys, values, 1));
  if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
    throw std::runtime_error("test connection failed: " + std::string(conn ? PQerrorMessage(conn.get()) : "oom"));
  }
  return conn;
}

std::unique_ptr<PGresult, PgResultDeleter> Execute(const std::string& conninfo, const std::string& sql,
                                                   const std::vector<std::optional<std::string>>& params) {
  auto conn = Connect(conninfo);
  std::unique_ptr<PGresult, PgResultDeleter> result;
  if (params.empty()) {
    result.reset(PQexec(conn.get(), sql.c_str()));
  } else {
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    result.reset(PQexecParams(conn.get(), sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                              nullptr, nullptr, 0));
  }
  const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error("test statement failed: " + std::string(PQerrorMessage(conn.get())) + "in: " + sql);
  }
  return result;
}

}  // namespace

PgServer::PgServer() {
  dir_ = MakeDaemonDir("s3ha-pg");
  data_dir_ = dir_ + "/data";
  log_path_ = dir_ + "/server.log";
  try {
    MustRunPg("initdb",
              {"-D", data_dir_, "-A", "trust", "-U", std::string(kSuperuser), "-E", "UTF8", "--locale=C", "--no-sync",
               "--no-instructions"},
              std::chrono::seconds(120));
    WriteFile(data_dir_ + "/pg_hba.conf",
              "local all app scram-sha-256\n"
              "host  all app 127.0.0.1/32 scram-sha-256\n"
              "local all all trust\n"
              "host  all all 127.0.0.1/32 trust\n");
    Start();
    Exec(Url("postgres"), "CREATE ROLE app LOGIN PASSWORD '" + std::string(kAppPassword) + "'");
  } catch (...) {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    throw;
  }
}

PgServer::~PgServer() {
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

PgServer& PgServer::Shared() {
  static PgServer server;
  return server;
}

void PgServer::Start() {
  // A port found free may be taken before the server binds it: try a few.
  std::string last_error;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreePort();
    AppendFile(data_dir_ + "/postgresql.conf",
               "\n# throw-away test server\n"
               "listen_addresses = '127.0.0.1'\n"
               "port = " + std::to_string(port_) + "\n"
               "unix_socket_directories = '" + dir_ + "'\n"
               "fsync = off\n"
               "synchronous_commit = off\n"
               "full_page_writes = off\n"
               "autovacuum = off\n"
               "max_connections = 50\n"
               "shared_buffers = 16MB\n"
               "logging_collector = off\n"
               "log_statement = 'all'\n"
               "log_line_prefix = '[pg %p %d %a] '\n"
               "lc_messages = 'C'\n");
    const CommandResult r =
        RunPg("pg_ctl", {"-D", data_dir_, "-l", log_path_, "-w", "-t", "60", "start"}, std::chrono::seconds(90));
    if (r.exit_status == 0) {
      running_ = true;
      std::ifstream pidfile(data_dir_ + "/postmaster.pid");
      pidfile >> postmaster_pid_;
      // SIGQUIT is the immediate shutdown: the postmaster takes its children down with it.
      if (postmaster_pid_ > 0) KillAtExit(postmaster_pid_, SIGQUIT);
      return;
    }
    last_error = r.err + r.out;
  }
  throw std::runtime_error("PostgreSQL did not start: " + last_error + "\n" + ReadFile(log_path_));
}

void PgServer::Restart() {
  if (!running_) throw std::runtime_error("server not running");
  MustRunPg("pg_ctl", {"-D", data_dir_, "-l", log_path_, "-w", "-t", "60", "-m", "fast", "restart"},
            std::chrono::seconds(90));
  if (postmaster_pid_ > 0) ForgetAtExit(postmaster_pid_);
  std::ifstream pidfile(data_dir_ + "/postmaster.pid");
  pidfile >> postmaster_pid_;
  if (postmaster_pid_ > 0) KillAtExit(postmaster_pid_, SIGQUIT);
}

void PgServer::Stop() {
  if (!running_) return;
  running_ = false;
  const CommandResult r = RunPg("pg_ctl", {"-D", data_dir_, "-m", "immediate", "-w", "stop"}, std::chrono::seconds(60));
  if (r.exit_status != 0 && postmaster_pid_ > 0) kill(postmaster_pid_, SIGQUIT);
  if (postmaster_pid_ > 0) ForgetAtExit(postmaster_pid_);
  postmaster_pid_ = 0;
}

std::string PgServer::Url(std::string_view database, std::string_view user, std::string_view password) const {
  std::string url = "postgresql://" + std::string(user);
  if (!password.empty()) url += ":" + std::string(password);
  return url + "@" + host_ + ":" + std::to_string(port_) + "/" + std::string(database);
}

std::string PgServer::SocketConnInfo(std::string_view database, std::string_view user) const {
  return "host=" + dir_ + " port=" + std::to_string(port_) + " user=" + std::string(user) +
         " dbname=" + std::string(database);
}

std::string PgServer::CreateDatabase(std::string_view name_prefix) {
  if (name_prefix.empty()) throw std::runtime_error("empty database name prefix");
  for (char c : name_prefix) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
      throw std::runtime_error("database name prefix must be lower-case letters, digits and underscores");
    }
  }
  // The fixture is loaded once; each database is a copy of the template.
  if (!template_ready_) {
    Exec(Url("postgres"), std::string("CREATE DATABASE ") + kTemplate);
    Exec(Url(kTemplate), SchemaSQL() + "\nGRANT ALL ON ALL TABLES IN SCHEMA public TO app;\n");
    template_ready_ = true;
  }
  const std::string name = std::string(name_prefix) + "_" + std::to_string(++databases_);
  Exec(Url("postgres"), "CREATE DATABASE " + name + " TEMPLATE " + kTemplate);
  return Url(name);
}

std::string PgServer::StatementLog() const { return ReadFile(log_path_); }

std::vector<std::string> PgServer::Statements(std::string_view database) const {
  const std::string log = StatementLog();
  // Records: a line with the prefix and the lines after it that lack one.
  std::vector<std::string> records;
  std::size_t pos = 0;
  while (pos < log.size()) {
    std::size_t end = log.find('\n', pos);
    if (end == std::string::npos) end = log.size();
    const std::string_view line(log.data() + pos, end - pos);
    if (line.starts_with(kLogPrefix) || records.empty()) {
      records.emplace_back(line);
    } else {
      records.back() += "\n";
      records.back() += line;
    }
    pos = end + 1;
  }
  std::vector<std::string> out;
  const std::string tag = " " + std::string(database) + " ";
  const std::string helper = tag + std::string(kHelperApplication) + "] ";
  for (const std::string& rec : records) {
    if (!rec.starts_with(kLogPrefix)) continue;
    // "[pg <pid> <database> <application>] <message>"
    const std::size_t pid_end = rec.find(' ', kLogPrefix.size());
    if (pid_end == std::string::npos || rec.compare(pid_end, tag.size(), tag) != 0) continue;
    if (rec.compare(pid_end, helper.size(), helper) == 0) continue;
    const std::size_t close = rec.find("] ", pid_end + tag.size());
    if (close == std::string::npos) continue;
    const std::string_view message = std::string_view(rec).substr(close + 2);
    constexpr std::string_view kSimple = "LOG:  statement: ";
    constexpr std::string_view kExecute = "LOG:  execute ";
    if (message.starts_with(kSimple)) {
      out.emplace_back(message.substr(kSimple.size()));
    } else if (message.starts_with(kExecute)) {
      const std::size_t colon = message.find(": ", kExecute.size());
      if (colon != std::string_view::npos) out.emplace_back(message.substr(colon + 2));
    }
  }
  return out;
}

std::string DatabaseOf(std::string_view url) {
  std::string_view rest = url;
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  const std::size_t slash = rest.rfind('/');
  return std::string(slash == std::string_view::npos ? rest : rest.substr(slash + 1));
}

void Exec(const std::string& conninfo, const std::string& sql, const std::vector<std::optional<std::string>>& params) {
  Execute(conninfo, sql, params);
}

std::vector<Row> Query(const std::string& conninfo, const std::string& sql,
                       const std::vector<std::optional<std::string>>& params) {
  auto result = Execute(conninfo, sql, params);
  std::vector<Row> rows;
  for (int r = 0; r < PQntuples(result.get()); ++r) {
    Row row;
    for (int c = 0; c < PQnfields(result.get()); ++c) {
      if (PQgetisnull(result.get(), r, c)) {
        row.emplace_back(std::nullopt);
      } else {
        row.emplace_back(std::string(PQgetvalue(result.get(), r, c), PQgetlength(result.get(), r, c)));
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string QueryValue(const std::string& conninfo, const std::string& sql,
                       const std::vector<std::optional<std::string>>& params) {
  const auto rows = Query(conninfo, sql, params);
  if (rows.size() != 1 || rows[0].size() != 1 || !rows[0][0]) {
    throw std::runtime_error("expected one value from: " + sql);
  }
  return *rows[0][0];
}

std::string SchemaPath() { return std::string(S3HA_SOURCE_DIR) + "/tests/support/schema.sql"; }

std::string SchemaSQL() {
  std::string text = ReadFile(SchemaPath());
  if (text.empty()) throw std::runtime_error("cannot read " + SchemaPath());
  return text;
}

}  // namespace testing_support
