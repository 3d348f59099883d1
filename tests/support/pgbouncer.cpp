#include "tests/support/pgbouncer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/run_command.h"

namespace testing_support {

namespace {

constexpr const char* kProgram = "/usr/sbin/pgbouncer";

bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// A daemon that has exited may linger as a zombie where nothing reaps orphans: that counts as gone.
bool Alive(pid_t pid) {
  if (kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

}  // namespace

PgBouncer::PgBouncer(const PgServer& server, Auth auth, int pool_size) {
  dir_ = MakeDaemonDir("s3ha-pgbouncer");
  try {
    const std::string users = dir_ + "/userlist.txt";
    // Plain passwords: PgBouncer then answers the server's SCRAM challenge for "app" itself.
    WriteFile(users, "\"app\" \"" + std::string(PgServer::kAppPassword) + "\"\n\"postgres\" \"\"\n");
    chmod(users.c_str(), 0600);
    GiveToPostgres(users);

    std::string last_error;
    for (int attempt = 0; attempt < 5 && pid_ == 0; ++attempt) {
      port_ = FreePort();
      const std::string config = dir_ + "/pgbouncer.ini";
      const std::string pidfile = dir_ + "/pgbouncer.pid";
      WriteFile(config,
                "[databases]\n"
                "* = host=127.0.0.1 port=" +
                    std::to_string(server.port()) +
                    "\n"
                    "[pgbouncer]\n"
                    "listen_addr = 127.0.0.1\n"
                    "listen_port = " +
                    std::to_string(port_) +
                    "\n"
                    "unix_socket_dir =\n"
                    "auth_type = " +
                    std::string(auth == Auth::kTrust ? "trust" : "md5") +
                    "\n"
                    "auth_file = " +
                    users +
                    "\n"
                    "pool_mode = transaction\n"
                    "max_client_conn = 200\n"
                    "default_pool_size = " +
                    std::to_string(pool_size) +
                    "\n"
                    "server_login_retry = 1\n"
                    "logfile = " +
                    dir_ +
                    "/pgbouncer.log\n"
                    "pidfile = " +
                    pidfile + "\n");
      GiveToPostgres(config);

      const CommandResult r = RunCommand(AsPostgres({kProgram, "-d", "-q", config}),
                                         {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}}, std::chrono::seconds(30));
      if (r.exit_status != 0) {
        last_error = "pgbouncer failed (status " + std::to_string(r.exit_status) + "): " + r.err + r.out;
        continue;
      }
      // The daemon writes its pid file and then listens; wait for both, or for it to give up.
      int pid = 0;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < deadline) {
        if (pid == 0) {
          std::ifstream in(pidfile);
          in >> pid;
          if (pid > 0) KillAtExit(pid, SIGKILL);
        }
        if (pid > 0 && Accepts(port_)) {
          pid_ = pid;
          break;
        }
        if (pid > 0 && !Alive(pid)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (pid_ == 0) {
        if (pid > 0) {
          kill(pid, SIGKILL);
          ForgetAtExit(pid);
        }
        last_error = "pgbouncer did not come up: " + Log();
      }
    }
    if (pid_ == 0) throw std::runtime_error(last_error);
  } catch (...) {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    throw;
  }
}

PgBouncer::~PgBouncer() {
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void PgBouncer::Stop() {
  if (pid_ <= 0) return;
  // SIGTERM is the immediate shutdown; what is still connected is cut.
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Alive(pid_) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (Alive(pid_)) kill(pid_, SIGKILL);
  ForgetAtExit(pid_);
  pid_ = 0;
}

std::string PgBouncer::Url(std::string_view database, std::string_view user, std::string_view password) const {
  std::string url = "postgresql://" + std::string(user);
  if (!password.empty()) url += ":" + std::string(password);
  return url + "@127.0.0.1:" + std::to_string(port_) + "/" + std::string(database);
}

std::string PgBouncer::Log() const { return ReadFile(dir_ + "/pgbouncer.log"); }

}  // namespace testing_support
