// latency_bench: starts a throw-away PostgreSQL and the latency proxy in front of it, then runs, for
// a number of iterations, s3-ha (creation and rerun), its one-statement-per-round-trip build
// s3-ha-serial (the same) and `psql -c 'select 1'` through the proxy, and prints one table of
// client flights, wall times and peak resident memory, and one summary line with the ratios.
// Single-threaded; the server and the proxy are stopped on every way out, interrupts included.
//
//   latency_bench [--delay-ms D] [--iterations N] [--workdir DIR] [--schema FILE] [--chunk-log FILE]
//                 [--s3-ha PATH] [--s3-ha-serial PATH] [--proxy PATH] [--pgbin DIR]

#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#ifndef BENCH_SOURCE_DIR
#define BENCH_SOURCE_DIR "."
#endif
#ifndef BENCH_S3HA
#define BENCH_S3HA "s3-ha"
#endif
#ifndef BENCH_S3HA_SERIAL
#define BENCH_S3HA_SERIAL "s3-ha-serial"
#endif
#ifndef BENCH_PROXY
#define BENCH_PROXY "s3ha-latency-proxy"
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Status = std::expected<void, std::string>;
// Errors travel as text: callers put context in front of it, and main prints whatever arrives.
template <class T>
using Result = std::expected<T, std::string>;

// Set by the handler and polled after interrupted waits in await and LineReader::Next. Stop clears
// it for a moment while it shuts the server down.
volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

// The result converts to Status and to Result<T> for whatever T the calling function returns.
std::unexpected<std::string> Fail(std::string message) { return std::unexpected(std::move(message)); }

struct Options {
  // Applied in each direction, so one round trip costs at least twice this: 10 ms with the
  // default.
  double delay_ms = 5;
  int iterations = 20;
  // Empty: Start makes a temporary directory, and Stop deletes it again.
  std::string workdir;
  std::string schema = BENCH_SOURCE_DIR "/tests/support/schema.sql";
  // Empty: the proxy is started without --log.
  std::string chunk_log;
  std::string s3ha = BENCH_S3HA;
  std::string s3ha_serial = BENCH_S3HA_SERIAL;
  std::string proxy = BENCH_PROXY;
  std::string pgbin = "/usr/lib/postgresql/15/bin";
};

// Every option takes a value, so arguments are consumed in pairs and a repeated option overwrites
// the earlier one. A last argument without a value is refused before its name is looked at.
Result<Options> parseOptions(int argc, char** argv) {
  Options o;
  // The map points into `o`, so a new path option needs only a field and an entry here.
  const std::map<std::string_view, std::string*> paths = {
      {"--workdir", &o.workdir}, {"--schema", &o.schema},           {"--chunk-log", &o.chunk_log},
      {"--s3-ha", &o.s3ha},      {"--s3-ha-serial", &o.s3ha_serial}, {"--proxy", &o.proxy},
      {"--pgbin", &o.pgbin},
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (i + 1 >= argc) return Fail("option " + std::string(a) + " needs a value");
    const std::string v = argv[++i];
    char* end = nullptr;
    if (a == "--delay-ms") {
      o.delay_ms = std::strtod(v.c_str(), &end);
      // `end` at the start means that no number was read; `*end` not at the terminator means
      // trailing text. "5ms" stops at 'm' and is refused.
      if (end == v.c_str() || *end != '\0' || o.delay_ms < 0) return Fail("--delay-ms: not a duration: " + v);
    } else if (a == "--iterations") {
      o.iterations = int(std::strtol(v.c_str(), &end, 10));
      // At least one iteration is required because Min, Flights and median read samples without
      // checking for an empty series.
      if (end == v.c_str() || *end != '\0' || o.iterations < 1) return Fail("--iterations: not a count: " + v);
    } else if (auto it = paths.find(a); it != paths.end()) {
      *it->second = v;
    } else {
      return Fail("unknown option " + std::string(a));
    }
  }
  return o;
}

// A file that can't be opened yields an empty string, not an error, which is why Start checks that
// the schema exists before it gets here.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Keeps the last `max` bytes, so the text may begin in the middle of a line.
std::string tail(const fs::path& path, std::size_t max = 2000) {
  std::string s = readFile(path);
  return s.size() > max ? s.substr(s.size() - max) : s;
}

double msBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// ---- child processes ----

struct Exit {
  // The raw wait status; take it apart with WIFEXITED and its relatives, as describe does.
  int status = 0;
  long maxrss_kib = 0;  // of the child alone: wait4 reports the rusage of the process it reaps
  double wall_ms = 0;
};

struct ChildProcess {
  std::vector<std::string> argv;
  std::optional<std::vector<std::string>> env;  // none: inherit ours
  int out = -1, err = -1;                       // -1: /dev/null
  // For the long-running proxy: the kernel sends it SIGTERM if this process dies without reaching
  // Stop.
  bool die_with_parent = false;
};

// Forks and execs. Everything the child needs is built before the fork, so that the child does
// nothing between fork and exec but redirect its descriptors.
Result<pid_t> spawn(const ChildProcess& child) {
  // These arrays borrow the strings in `child`, which must not change until the exec. The
  // const_cast only satisfies the exec signature.
  std::vector<char*> argv;
  for (const auto& a : child.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (child.env) {
    for (const auto& e : *child.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  // Close-on-exec applies to this descriptor, not to the copies dup2 makes, so the child keeps 0,
  // 1 and 2 and loses the originals at exec.
  const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return Fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    if (child.die_with_parent) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      // If the parent died between fork and prctl, no death signal would ever come. A changed
      // parent pid reveals that, and the child leaves by itself.
      if (getppid() != parent) _exit(127);
    }
    dup2(devnull, 0);
    dup2(child.out >= 0 ? child.out : devnull, 1);
    dup2(child.err >= 0 ? child.err : devnull, 2);
    // Until the exec the child still has our handler, which would merely set its own copy of
    // g_stop and let it run on.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    if (child.env) {
      // A name without a slash is searched for in this process's PATH, not in the one inside
      // `child.env`.
      execvpe(argv[0], argv.data(), envp.data());
    } else {
      execvp(argv[0], argv.data());
    }
    // Reached only if the exec failed. The parent has its pid by then, so the failure shows up
    // later as exit status 127. _exit skips the destructors and stdio buffers copied from the
    // parent.
    _exit(127);
  }
  close(devnull);
  return pid;
}

// Reaps the child; on an interrupt of ours the child is ended first.
Result<Exit> await(pid_t pid, Clock::time_point started) {
  Exit e;
  rusage ru{};
  for (;;) {
    const pid_t r = wait4(pid, &e.status, 0, &ru);
    if (r == pid) break;
    // After an interrupt the loop goes back to waiting, so the child is reaped before this
    // function returns.
    if (r < 0 && errno == EINTR) {
      if (g_stop) kill(pid, SIGTERM);
      continue;
    }
    return Fail(std::string("wait4: ") + std::strerror(errno));
  }
  // Counted from the caller's `started`, so it includes whatever the caller did after taking that
  // time, such as the fork and exec in Run.
  e.wall_ms = msBetween(started, Clock::now());
  e.maxrss_kib = ru.ru_maxrss;
  // An interrupt counts as a failure even if the child finished well, so that the callers unwind
  // to main.
  if (g_stop) return Fail("interrupted");
  return e;
}

std::string describe(const Exit& e) {
  if (WIFEXITED(e.status)) return "exit status " + std::to_string(WEXITSTATUS(e.status));
  if (WIFSIGNALED(e.status)) return "signal " + std::to_string(WTERMSIG(e.status));
  return "status " + std::to_string(e.status);
}

// Runs a set-up command to its end with its output in `log`; a failure carries the log's tail.
Status runSetup(const std::vector<std::string>& argv, const fs::path& log) {
  const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail("open " + log.string() + ": " + std::strerror(errno));
  auto pid = spawn({.argv = argv, .env = std::nullopt, .out = fd, .err = fd});
  // The child has its own copy. Closing ours before looking at `pid` covers both outcomes.
  close(fd);
  if (!pid) return Fail(pid.error());
  auto e = await(*pid, Clock::now());
  if (!e) return Fail(e.error());
  if (!WIFEXITED(e->status) || WEXITSTATUS(e->status) != 0) {
    return Fail(argv[0] + " failed (" + describe(*e) + "):\n" + tail(log));
  }
  return {};
}

// ---- the proxy's report lines ----

class LineReader {
 public:
  // Takes ownership of `fd` and closes it on destruction.
  explicit LineReader(int fd) : fd_(fd) {}
  ~LineReader() {
    if (fd_ >= 0) close(fd_);
  }

  // Returns one line without its newline. Bytes read beyond it stay in `buf_`, so lines that
  // arrived together are handed out by later calls without polling.
  Result<std::string> Next(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      // Worked out anew on each turn, so partial lines and interrupted polls don't extend the
      // total wait. Less than a millisecond left counts as none.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Fail("the proxy did not report in time");
      pollfd p{fd_, POLLIN, 0};
      const int r = poll(&p, 1, int(left));
      if (g_stop) return Fail("interrupted");
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(fd_, chunk, sizeof chunk);
      // Zero means that the last write end of the pipe is closed. StartProxy closes ours, so this
      // happens when the proxy exits.
      if (n <= 0) return Fail("the proxy ended");
      buf_.append(chunk, std::size_t(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

// The value of `key=` in a report line, or -1.
long field(const std::string& line, std::string_view key) {
  // The leading space and trailing '=' make the match a whole key. In "closed conn=3 flights=6
  // c2s_bytes=90 s2c_bytes=80 open=0", "flights" gives 6 and "open" gives 0.
  std::string k(1, ' ');
  k.append(key).push_back('=');
  const auto at = line.find(k);
  if (at == std::string::npos) return -1;
  return std::strtol(line.c_str() + at + k.size(), nullptr, 10);
}

// ---- the database ----

class Admin {
 public:
  ~Admin() {
    if (conn_) PQfinish(conn_);
  }
  // May be called again to change databases; the old connection is closed first. A failed
  // connection object is kept, because its error text is read from it and it still has to be
  // finished.
  Status Connect(const std::string& conninfo) {
    if (conn_) PQfinish(conn_);
    conn_ = PQconnectdb(conninfo.c_str());
    if (PQstatus(conn_) != CONNECTION_OK) return Fail(std::string("connect: ") + PQerrorMessage(conn_));
    return {};
  }
  // PQexec accepts several statements in one string, which is how the whole schema file is loaded.
  // It stops at the first error and returns the last result.
  Status Exec(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    const auto st = PQresultStatus(r);
    // Copied before PQclear frees the result that owns the text.
    std::string err = PQresultErrorMessage(r);
    PQclear(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) return Fail("SQL failed: " + err);
    return {};
  }
  // The query must return exactly one row, whose first column is read as a decimal number.
  Result<long> Count(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != 1) {
      std::string err = PQresultErrorMessage(r);
      PQclear(r);
      return Fail("SQL failed: " + err);
    }
    const long n = std::strtol(PQgetvalue(r, 0, 0), nullptr, 10);
    PQclear(r);
    return n;
  }

 private:
  PGconn* conn_ = nullptr;
};

Result<int> freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, which asks the kernel to pick an unused one; getsockname then reads it
  // back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    return Fail(std::string("no free port: ") + std::strerror(errno));
  }
  // Released so that the server can bind the port itself.
  close(fd);
  return ntohs(addr.sin_port);
}

// A fresh AES-256 master key in base64, for the children's environment only; never printed.
std::string newMasterKey() {
  unsigned char key[32];
  RAND_bytes(key, sizeof key);
  // 32 bytes encode to 44 characters, with padding, plus a terminating NUL, so 64 is enough. `n`
  // leaves out the NUL.
  unsigned char text[64];
  const int n = EVP_EncodeBlock(text, key, sizeof key);
  // Clears the raw key in a way the compiler may not drop, as it could a memset on a buffer about
  // to go out of scope.
  OPENSSL_cleanse(key, sizeof key);
  return std::string(reinterpret_cast<char*>(text), std::size_t(n));
}

// ---- measurement ----

struct Sample {
  double wall_ms = 0;
  long maxrss_kib = 0;
  // Summed over all connections of the run.
  long flights = 0;
  long conns = 0;
};

struct Series {
  std::string name;
  std::vector<Sample> samples;
};

// Takes a copy because it sorts, and needs at least one value. {5, 7, 9} gives 7; {5, 7, 9, 20}
// gives (7 + 9) / 2 = 8.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Owns the server, the proxy and the samples. Call Start, then Measure, and Print only after
// Measure has succeeded, since it reads a sample from every series. Stop may come at any point,
// because it acts only on what was recorded as started.
class Bench {
 public:
  explicit Bench(Options o) : o_(std::move(o)) {}
  ~Bench() { Stop(); }

  Status Start() {
    if (o_.workdir.empty()) {
      // A writable array, because mkdtemp replaces the X's in place.
      char tmpl[] = "/tmp/s3ha-bench-XXXXXX";
      if (!mkdtemp(tmpl)) return Fail(std::string("mkdtemp: ") + std::strerror(errno));
      o_.workdir = tmpl;
      // Set only for a directory made here, so one given with --workdir is never deleted.
      own_workdir_ = true;
    }
    // The path becomes the server's socket directory and the children's HOME, where a relative one
    // would depend on each process's current directory.
    work_ = fs::absolute(o_.workdir);
    if (!fs::exists(o_.schema)) return Fail("schema not found: " + o_.schema);
    // Checked up front; otherwise a missing program would appear only as exit status 127 after the
    // server had been set up.
    for (const auto& bin : {o_.s3ha, o_.s3ha_serial, o_.proxy}) {
      if (access(bin.c_str(), X_OK) != 0) return Fail("not an executable: " + bin);
    }
    // PostgreSQL refuses to run as root, so its commands then go through the postgres account,
    // which must own the work directory to write there.
    if (getuid() == 0) {
      const passwd* pw = getpwnam("postgres");
      if (!pw) return Fail("running as root needs the postgres account to start the server");
      if (chown(work_.c_str(), pw->pw_uid, pw->pw_gid) != 0) return Fail("chown " + work_.string());
      // The "--" ends runuser's own options, so the flags that follow belong to the command.
      as_postgres_ = {"runuser", "-u", "postgres", "--"};
      user_ = "postgres";
    } else {
      const passwd* pw = getpwuid(getuid());
      // The name becomes the superuser role that initdb creates, and both the admin connection and
      // the measured runs log in with it.
      user_ = pw ? pw->pw_name : "postgres";
    }

    auto port = freePort();
    if (!port) return Fail(port.error());
    pg_port_ = *port;
    std::fprintf(stderr, "latency_bench: starting PostgreSQL on 127.0.0.1:%d in %s\n", pg_port_, work_.c_str());
    const std::string data = (work_ / "data").string();
    // Trust authentication is why none of the connection strings carries a password.
    if (auto s = runSetup(Pg({o_.pgbin + "/initdb", "-D", data, "-A", "trust", "-U", user_, "--no-sync"}),
                          work_ / "initdb.log");
        !s) {
      return s;
    }
    // This is a single argument to pg_ctl, which passes it through a shell, hence the quotes
    // around the path. With ssl=off no TLS handshake adds flights, and fsync=off keeps disk
    // flushes out of the times.
    const std::string server_opts = "-c listen_addresses=127.0.0.1 -c port=" + std::to_string(pg_port_) +
                                    " -c unix_socket_directories='" + work_.string() +
                                    "' -c ssl=off -c fsync=off";
    // With -w pg_ctl returns once the server accepts connections, so the connect below needs no
    // retry.
    if (auto s = runSetup(Pg({o_.pgbin + "/pg_ctl", "-D", data, "-l", (work_ / "server.log").string(), "-w", "-o",
                              server_opts, "start"}),
                          work_ / "pg_ctl.log");
        !s) {
      return s;
    }
    server_started_ = true;

    // Goes around the proxy, so set-up, resets and checks add no flights and no report lines.
    const std::string direct = "host=127.0.0.1 port=" + std::to_string(pg_port_) + " user=" + user_;
    // The bench database doesn't exist yet, so it is created from the postgres database and then
    // connected to.
    if (auto s = admin_.Connect(direct + " dbname=postgres"); !s) return s;
    if (auto s = admin_.Exec("CREATE DATABASE bench"); !s) return s;
    if (auto s = admin_.Connect(direct + " dbname=bench"); !s) return s;
    if (auto s = admin_.Exec(readFile(o_.schema)); !s) return Fail("loading " + o_.schema + ": " + s.error());
    if (auto s = admin_.Exec("INSERT INTO nodes(id,status,last_seen_at,vms_count) VALUES"
                             " ('11111111-1111-4111-8111-111111111111','ready',now(),2),"
                             " ('22222222-2222-4222-8222-222222222222','ready',now(),0),"
                             " ('33333333-3333-4333-8333-333333333333','ready',now(),1)");
        !s) {
      return s;
    }
    return StartProxy();
  }

  Status Measure() {
    const std::string url = "postgres://" + user_ + "@127.0.0.1:" + std::to_string(proxy_port_) + "/bench";
    // One key serves all runs, so a rerun works with the same key as the creation before it.
    const std::string key = newMasterKey();
    // A bare environment: no PG* variable or ~/.pg* file of the operator changes libpq's defaults.
    const std::vector<std::string> base_env = {"PATH=/usr/bin:/bin", "HOME=" + work_.string(), "LC_ALL=C"};
    std::vector<std::string> s3ha_env = base_env;
    s3ha_env.push_back("DATABASE_URL=" + url);
    s3ha_env.push_back("VANTREL_MASTER_KEY=" + key);

    // The progress line rewrites itself with a carriage return, which is of use only on a
    // terminal.
    const bool tty = isatty(2);
    // Each iteration goes through all five kinds of run, so a slow change in the machine's load
    // touches every row of the table instead of one.
    for (int i = 1; i <= o_.iterations; ++i) {
      if (tty) std::fprintf(stderr, "\rlatency_bench: iteration %d/%d", i, o_.iterations);
      // The pointers select the series that each build's samples are added to.
      for (auto [bin, create, rerun] : {std::tuple{o_.s3ha, &create_, &rerun_},
                                        std::tuple{o_.s3ha_serial, &serial_create_, &serial_rerun_}}) {
        // Before the creation only: the rerun has to find the rows that the creation left.
        if (auto s = Reset(); !s) return s;
        if (auto s = Run(*create, {bin}, s3ha_env, 3); !s) return s;
        if (auto s = Run(*rerun, {bin}, s3ha_env, 3); !s) return s;
      }
      // -X skips the psqlrc files. This run gets neither the key nor DATABASE_URL, and its pool
      // count isn't checked.
      if (auto s = Run(psql_, {o_.pgbin + "/psql", "-X", "-c", "select 1", url}, base_env, -1); !s) return s;
    }
    if (tty) std::fprintf(stderr, "\n");
    return {};
  }

  void Print() const {
    std::printf("s3-ha latency benchmark: %d iterations, %g ms each way through the proxy, PostgreSQL 15 without TLS\n",
                o_.iterations, o_.delay_ms);
    std::printf("%-16s %9s %12s %12s %12s %14s\n", "run", "flights", "min ms", "median ms", "max ms",
                "peak RSS MiB");
    for (const Series* s : {&create_, &rerun_, &serial_create_, &serial_rerun_, &psql_}) {
      std::printf("%-16s %9s %12.1f %12.1f %12.1f %14.1f\n", s->name.c_str(), Flights(*s).c_str(),
                  Min(*s), Median(*s), Max(*s), RSS(*s));
    }
    // Both ratios compare medians: 120 ms against 30 ms prints 4.00x. The targets are only
    // printed; missing one doesn't change the exit status.
    std::printf(
        "summary: serial create / s3-ha create %.2fx (target >= 4); s3-ha rerun / psql select 1 %.2fx (target <= 1); "
        "flights create %s (target 6), rerun %s (target 4), serial create %s, serial rerun %s, psql %s; "
        "s3-ha create peak RSS %.1f MiB (target <= 12)\n",
        Median(serial_create_) / Median(create_), Median(rerun_) / Median(psql_), Flights(create_).c_str(),
        Flights(rerun_).c_str(), Flights(serial_create_).c_str(), Flights(serial_rerun_).c_str(),
        Flights(psql_).c_str(), RSS(create_));
  }

  // Ends the proxy and the server; safe to call twice.
  void Stop() {
    // The proxy goes first, and is reaped before its pid file and our end of its pipe are given
    // up.
    if (proxy_pid_ > 0) {
      kill(proxy_pid_, SIGTERM);
      int status = 0;
      while (waitpid(proxy_pid_, &status, 0) < 0 && errno == EINTR) {
      }
      proxy_pid_ = -1;
      std::error_code ec;
      fs::remove(work_ / "proxy.pid", ec);
    }
    proxy_lines_.reset();
    if (server_started_) {
      // With the flag set, await would report the stop command as interrupted. It is put back
      // afterwards because main picks its exit status from it.
      const sig_atomic_t was = g_stop;
      g_stop = 0;  // let the stop command run even after an interrupt
      // Immediate mode skips the shutdown checkpoint and doesn't wait for clients, which matters
      // because `admin_` is still connected.
      auto s = runSetup(Pg({o_.pgbin + "/pg_ctl", "-D", (work_ / "data").string(), "-m", "immediate", "-w", "stop"}),
                        work_ / "pg_ctl-stop.log");
      g_stop = was;
      // Only reported, so that the work directory is still dealt with and the destructor can call
      // this too.
      if (!s) std::fprintf(stderr, "latency_bench: stopping the server: %s\n", s.error().c_str());
      server_started_ = false;
    }
    // Comes last because the server's data and the logs live in this directory.
    if (own_workdir_) {
      std::error_code ec;
      fs::remove_all(work_, ec);
      own_workdir_ = false;
    }
  }

 private:
  std::vector<std::string> Pg(std::vector<std::string> argv) const {
    // Empty unless running as root, in which case "pg_ctl -D x" becomes "runuser -u postgres --
    // pg_ctl -D x".
    argv.insert(argv.begin(), as_postgres_.begin(), as_postgres_.end());
    return argv;
  }

  Status StartProxy() {
    int fds[2];
    // Close-on-exec keeps the pipe out of the measured programs; a stray write end would hide the
    // proxy's exit from LineReader.
    if (pipe2(fds, O_CLOEXEC) != 0) return Fail(std::string("pipe: ") + std::strerror(errno));
    const int err = open((work_ / "proxy.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // to_string writes 5 as "5.000000"; its six decimals of a millisecond reach down to the
    // proxy's nanosecond unit. No --listen-port is passed, so the proxy takes a free port and
    // reports it.
    std::vector<std::string> argv = {o_.proxy, "--upstream-port", std::to_string(pg_port_), "--delay-ms",
                                     std::to_string(o_.delay_ms)};
    if (!o_.chunk_log.empty()) {
      argv.push_back("--log");
      argv.push_back(o_.chunk_log);
    }
    auto pid = spawn({.argv = argv, .env = std::nullopt, .out = fds[1], .err = err, .die_with_parent = true});
    close(fds[1]);
    if (err >= 0) close(err);
    if (!pid) {
      close(fds[0]);
      return Fail(pid.error());
    }
    // Recorded before waiting for the first line, so Stop ends the proxy even if it never reports.
    proxy_pid_ = *pid;
    // Built in place, because a copy of a LineReader would close the same descriptor a second
    // time.
    proxy_lines_.emplace(fds[0]);
    std::ofstream(work_ / "proxy.pid") << proxy_pid_ << "\n";
    // The proxy prints this line after its listen call has succeeded, so clients can connect as
    // soon as it arrives.
    auto line = proxy_lines_->Next(std::chrono::seconds(5));
    if (!line) return Fail(line.error() + ": " + tail(work_ / "proxy.err"));
    if (line->rfind("listening ", 0) != 0) return Fail("unexpected proxy output: " + *line);
    // Skips the ten characters of "listening ".
    proxy_port_ = std::atoi(line->c_str() + 10);
    return {};
  }

  // Empties the tables the creation writes and keeps the nodes fresh; straight to the server.
  Status Reset() {
    // CASCADE also empties tables that refer to these. Both statements go in one string and so
    // commit together.
    return admin_.Exec(
        "TRUNCATE s3_pools, tasks, volumes, apps, tenants CASCADE; UPDATE nodes SET last_seen_at = now()");
  }

  // One measured run; `pools` is the number of S3 pool rows the run must leave behind (-1: no check).
  Status Run(Series& series, const std::vector<std::string>& argv, const std::vector<std::string>& env, long pools) {
    const fs::path out = work_ / "run.out", err = work_ / "run.err";
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Taken just before the fork, so the wall time covers process start-up as well as the work.
    const auto started = Clock::now();
    auto pid = spawn({.argv = argv, .env = env, .out = out_fd, .err = err_fd});
    close(out_fd);
    close(err_fd);
    if (!pid) return Fail(pid.error());
    auto e = await(*pid, started);
    if (!e) return Fail(e.error());
    if (!WIFEXITED(e->status) || WEXITSTATUS(e->status) != 0) {
      return Fail(series.name + " failed (" + describe(*e) + "):\n" + tail(err));
    }
    Sample s{.wall_ms = e->wall_ms, .maxrss_kib = e->maxrss_kib};
    // The child has ended, so no connection of this run is still to come: wait until all are closed.
    for (;;) {
      // Every report must be consumed here, or it would be counted in the next run. With
      // "flights=6 open=1" and then "flights=2 open=0", the run has 8 flights on 2 connections. A
      // line without "open" gives -1 and the wait goes on.
      auto line = proxy_lines_->Next(std::chrono::seconds(10));
      if (!line) return Fail(series.name + ": " + line.error());
      s.flights += std::max(0L, field(*line, "flights"));
      ++s.conns;
      if (field(*line, "open") == 0) break;
    }
    // More than one connection is only mentioned; the sample is still kept.
    if (s.conns != 1) {
      std::fprintf(stderr, "\nlatency_bench: %s opened %ld connections\n", series.name.c_str(), s.conns);
    }
    if (pools >= 0) {
      auto n = admin_.Count("SELECT count(*) FROM s3_pools");
      if (!n) return Fail(n.error());
      if (*n != pools) {
        return Fail(series.name + " left " + std::to_string(*n) + " S3 pool rows, not " + std::to_string(pools));
      }
    }
    // Reached only when the exit status, the reports and the row count were all accepted, so a
    // failed run leaves no sample.
    series.samples.push_back(s);
    return {};
  }

  static double Min(const Series& s) {
    // Starts from a real sample, so the series must not be empty.
    double m = s.samples.front().wall_ms;
    for (const auto& x : s.samples) m = std::min(m, x.wall_ms);
    return m;
  }
  static double Max(const Series& s) {
    double m = 0;
    for (const auto& x : s.samples) m = std::max(m, x.wall_ms);
    return m;
  }
  static double Median(const Series& s) {
    std::vector<double> v;
    for (const auto& x : s.samples) v.push_back(x.wall_ms);
    return median(v);
  }
  static double RSS(const Series& s) {
    // The highest peak of all runs, not a median. The kernel reports KiB: 11776 becomes 11.5 MiB.
    long m = 0;
    for (const auto& x : s.samples) m = std::max(m, x.maxrss_kib);
    return double(m) / 1024;
  }
  // One number when every run made the same number of flights, else the range.
  static std::string Flights(const Series& s) {
    // Runs of 6, 6 and 6 give "6"; runs of 6, 7 and 6 give "6-7".
    long lo = s.samples.front().flights, hi = lo;
    for (const auto& x : s.samples) {
      lo = std::min(lo, x.flights);
      hi = std::max(hi, x.flights);
    }
    return lo == hi ? std::to_string(lo) : std::to_string(lo) + "-" + std::to_string(hi);
  }

  Options o_;
  fs::path work_;
  bool own_workdir_ = false;
  std::vector<std::string> as_postgres_;
  std::string user_;
  int pg_port_ = 0;
  int proxy_port_ = 0;
  bool server_started_ = false;
  pid_t proxy_pid_ = -1;
  // Empty until StartProxy has a pipe to read; resetting it closes the descriptor.
  std::optional<LineReader> proxy_lines_;
  Admin admin_;
  // The names label the table rows, whose column is 16 wide, and open the error messages of failed
  // runs.
  Series create_{"s3-ha create", {}}, rerun_{"s3-ha rerun", {}};
  Series serial_create_{"serial create", {}}, serial_rerun_{"serial rerun", {}};
  Series psql_{"psql select 1", {}};
};

}  // namespace

// Exits with 0 after a complete benchmark, 1 on a failure, 2 on bad options and 130 after an
// interrupt.
int main(int argc, char** argv) {
  auto options = parseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "latency_bench: %s\nusage: latency_bench [--delay-ms D] [--iterations N] [--workdir DIR] "
                 "[--schema FILE] [--chunk-log FILE] [--s3-ha PATH] [--s3-ha-serial PATH] [--proxy PATH] "
                 "[--pgbin DIR]\n",
                 options.error().c_str());
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;  // no SA_RESTART: a blocking wait returns, and the run winds down
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  // Writing to a closed pipe or socket then returns an error instead of killing the process before
  // Stop has run.
  signal(SIGPIPE, SIG_IGN);

  Bench bench(std::move(*options));
  Status s = bench.Start();
  if (s) s = bench.Measure();
  // Runs whether or not the steps before it succeeded. Print needs only the samples, so the
  // results appear after everything has been shut down.
  bench.Stop();
  if (!s) {
    std::fprintf(stderr, "\nlatency_bench: %s\n", s.error().c_str());
    // 130 is the shell's value for SIGINT, 128 + 2; it is used here for all three handled signals.
    return g_stop ? 130 : 1;
  }
  bench.Print();
  return 0;
}
