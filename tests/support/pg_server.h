// A throw-away PostgreSQL 15 server for tests: initdb into a fresh temporary directory, a private
// unix-socket directory and a free TCP port on 127.0.0.1, every statement logged to a file the
// tests can read; stopped and removed on destruction (and killed at exit or on a fatal signal
// should the destructor not run). As root the server runs as the `postgres` account.
// Helpers throw std::runtime_error on failure (a test then fails with its message). One thread.
//
// Roles: "postgres", the superuser, logs in without a password (trust); "app" must give
// kAppPassword (scram-sha-256), so a wrong password is refused. Databases made by CreateDatabase
// carry the schema fixture, with every table granted to "app".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

class PgServer {
 public:
  static constexpr std::string_view kSuperuser = "postgres";
  static constexpr std::string_view kAppRole = "app";
  static constexpr std::string_view kAppPassword = "app-test-password";
  // The application_name of the helpers' own sessions (Exec, Query); Statements leaves them out.
  static constexpr std::string_view kHelperApplication = "s3ha-test-helper";

  // Starts a new server; throws when it does not come up.
  PgServer();
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  // The server of this test binary, started on first use and stopped at exit.
  static PgServer& Shared();

  const std::string& host() const { return host_; }  // 127.0.0.1
  int port() const { return port_; }
  const std::string& socket_dir() const { return dir_; }
  const std::string& log_path() const { return log_path_; }
  bool running() const { return running_; }

  // postgresql://user[:password]@127.0.0.1:port/database
  std::string Url(std::string_view database, std::string_view user = kSuperuser,
                  std::string_view password = {}) const;
  // The same database over the unix socket, in keyword=value form.
  std::string SocketConnInfo(std::string_view database, std::string_view user = kSuperuser) const;

  // A fresh database named name_prefix + "_" + a number, with the schema fixture loaded; its URL
  // for the superuser. name_prefix: lower-case letters, digits and underscores.
  std::string CreateDatabase(std::string_view name_prefix);

  // Fast shutdown and start on the same port and directories; existing connections are cut.
  void Restart();
  // Immediate shutdown; idempotent.
  void Stop();

  // The whole server log so far.
  std::string StatementLog() const;
  // The statements that reached execution in `database` (log_statement=all; one that fails while
  // it is parsed or planned is not among them), in order, each as the
  // server logged it (inner line feeds kept); those of sessions named kHelperApplication left out.
  std::vector<std::string> Statements(std::string_view database) const;

 private:
  void Start();

  std::string dir_;
  std::string data_dir_;
  std::string log_path_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  bool running_ = false;
  bool template_ready_ = false;
  int databases_ = 0;
  int postmaster_pid_ = 0;
};

// The database name of a URL made by PgServer::Url or CreateDatabase.
std::string DatabaseOf(std::string_view url);

using Row = std::vector<std::optional<std::string>>;  // std::nullopt is NULL

// Runs SQL through libpq on a connection of its own. Without parameters the text may hold several
// statements.
void Exec(const std::string& conninfo, const std::string& sql, const std::vector<std::optional<std::string>>& params = {});
std::vector<Row> Query(const std::string& conninfo, const std::string& sql,
                       const std::vector<std::optional<std::string>>& params = {});
// The one value of a one-row, one-column result; throws on anything else, NULL included.
std::string QueryValue(const std::string& conninfo, const std::string& sql,
                       const std::vector<std::optional<std::string>>& params = {});

// The schema fixture: its path in the source tree, and its text.
std::string SchemaPath();
std::string SchemaSQL();

}  // namespace testing_support
