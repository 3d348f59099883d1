#include "tests/support/process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace testing_support {

namespace {

// Each slot holds the signal in the upper and the pid in the lower 32 bits, so that a handler never
// sees one without the other. Plain atomics: read in a signal handler.
constexpr int kMaxDaemons = 40;
std::atomic<std::uint64_t> g_daemons[kMaxDaemons];

std::uint64_t Pack(pid_t pid, int signal) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(signal)) << 32) | static_cast<std::uint32_t>(pid);
}
pid_t PidOf(std::uint64_t slot) { return static_cast<pid_t>(static_cast<std::uint32_t>(slot)); }

void KillDaemons() {
  for (auto& slot : g_daemons) {
    const std::uint64_t entry = slot.exchange(0);
    const pid_t pid = PidOf(entry);
    if (pid > 0) kill(pid, static_cast<int>(entry >> 32));
  }
}

struct sigaction g_previous[NSIG];
constexpr int kFatalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGABRT};

void OnFatalSignal(int sig) {
  KillDaemons();
  sigaction(sig, &g_previous[sig], nullptr);
  raise(sig);
}

void InstallFallbacks() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit(KillDaemons);
    for (int sig : kFatalSignals) {
      struct sigaction sa{};
      sa.sa_handler = OnFatalSignal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESETHAND;
      sigaction(sig, &sa, &g_previous[sig]);
    }
  });
}

std::string RunUser() {
  for (const char* p : {"/usr/sbin/runuser", "/sbin/runuser", "/usr/bin/runuser"}) {
    if (access(p, X_OK) == 0) return p;
  }
  throw std::runtime_error("runuser not found");
}

}  // namespace

bool IsRoot() { return geteuid() == 0; }

std::vector<std::string> AsPostgres(std::vector<std::string> argv) {
  if (!IsRoot()) return argv;
  std::vector<std::string> out = {RunUser(), "-u", "postgres", "--"};
  out.insert(out.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
  return out;
}

void GiveToPostgres(const std::string& path) {
  if (!IsRoot()) return;
  const passwd* pw = getpwnam("postgres");
  if (pw == nullptr) throw std::runtime_error("no postgres account");
  if (chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("chown failed: " + path);
}

std::string MakeDaemonDir(std::string_view prefix) {
  const std::string base = IsRoot() ? "/tmp" : std::filesystem::temp_directory_path().string();
  std::string tmpl = base + "/" + std::string(prefix) + "-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  try {
    GiveToPostgres(tmpl);
  } catch (...) {
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    throw;
  }
  return tmpl;
}

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw std::runtime_error("could not find a free port");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

void KillAtExit(pid_t pid, int signal) {
  InstallFallbacks();
  for (auto& slot : g_daemons) {
    std::uint64_t empty = 0;
    if (slot.compare_exchange_strong(empty, Pack(pid, signal))) return;
  }
}

void ForgetAtExit(pid_t pid) {
  for (auto& slot : g_daemons) {
    std::uint64_t entry = slot.load();
    if (PidOf(entry) == pid) slot.compare_exchange_strong(entry, 0);
  }
}

}  // namespace testing_support
