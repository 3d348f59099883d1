// latency_proxy: a TCP forwarder on 127.0.0.1 that holds every chunk for a fixed time in each
// direction (a chunk read at t is written at t + delay, in order) and counts the client's flights:
// a client chunk starts a new flight when the proxy has written anything to the client since the
// client's previous chunk; the first client chunk is flight 1. One thread, poll-based.
//
//   latency_proxy --upstream-port N [--listen-port N] [--delay-ms D] [--log FILE]
//
// Prints "listening <port>" once, then for every connection whose both directions have ended one
// line "closed conn=<id> flights=<n> c2s_bytes=<n> s2c_bytes=<n> open=<connections still open>".
// --log writes one line per chunk read, with the PostgreSQL messages that begin in it, for finding
// out which flight carried what. SIGTERM or SIGINT ends the proxy.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

std::uint32_t readBE32(const std::string& b, std::size_t at) {
  return (std::uint32_t(std::uint8_t(b[at])) << 24) | (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}

// Follows one direction of the PostgreSQL wire protocol across chunk boundaries and names the
// messages that begin in each chunk: the type letter, or the name of a start-up packet. The
// client's SSLRequest or GSSENCRequest is answered by a single byte without a header, which the
// server's decoder learns about through `answers_due`.
class Decoder {
 public:
  explicit Decoder(bool startup) : startup_(startup) {}

  std::string Feed(std::string_view data, Decoder* peer) {
    std::string labels;
    auto add = [&](std::string_view label) {
      if (!labels.empty()) labels += ' ';
      labels += label;
    };
    while (!data.empty() && !lost_) {
      if (skip_ > 0) {
        const std::size_t n = std::min<std::uint64_t>(skip_, data.size());
        skip_ -= n;
        data.remove_prefix(n);
        continue;
      }
      if (answers_due_ > 0 && header_.empty()) {
        add(std::string("answer:") + data[0]);
        --answers_due_;
        data.remove_prefix(1);
        continue;
      }
      const std::size_t want = startup_ ? 8 : 5;
      const std::size_t n = std::min(want - header_.size(), data.size());
      header_.append(data.substr(0, n));
      data.remove_prefix(n);
      if (header_.size() < want) break;
      if (startup_) {
        const std::uint32_t len = readBE32(header_, 0);
        const std::uint32_t code = readBE32(header_, 4);
        if (code == 80877103 || code == 80877104) {
          add(code == 80877103 ? "SSLRequest" : "GSSENCRequest");
          if (peer) ++peer->answers_due_;
        } else if (code == 80877102) {
          add("CancelRequest");
        } else {
          add("Startup");
          startup_ = false;
        }
        if (len < 8) lost_ = true;
        skip_ = len < 8 ? 0 : len - 8;
      } else {
        const std::uint32_t len = readBE32(header_, 1);
        add(std::string(1, header_[0]));
        if (len < 4) lost_ = true;
        skip_ = len < 4 ? 0 : len - 4;
      }
      header_.clear();
    }
    if (lost_) add("(lost track)");
    return labels;
  }

 private:
  bool startup_;
  bool lost_ = false;
  int answers_due_ = 0;
  std::string header_;
  std::uint64_t skip_ = 0;
};

struct Chunk {
  Clock::time_point due;
  std::string data;  // empty: the end of the stream
};

// One direction of a connection: what was read from `from` and waits to be written to `to`.
struct Direction {
  int from = -1;
  int to = -1;
  std::deque<Chunk> queue;
  std::size_t written = 0;  // bytes of queue.front() already written
  bool read_done = false;   // end of stream or error seen on `from`
  bool write_done = false;  // end of stream passed on, or `to` refused a write
  bool blocked = false;     // `to` is full: wait for POLLOUT
  std::uint64_t bytes = 0;
  Decoder decoder;
  explicit Direction(bool startup) : decoder(startup) {}
};

struct Conn {
  int id = 0;
  Clock::time_point start;
  Direction c2s{true};
  Direction s2c{false};
  int flights = 0;
  bool server_spoke = false;  // written to the client since the client's last chunk
};

struct Options {
  int listen_port = 0;
  int upstream_port = 0;
  std::chrono::nanoseconds delay = std::chrono::milliseconds(5);
  const char* log_path = nullptr;
};

bool parseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    if (a == "--listen-port") {
      o.listen_port = std::atoi(v);
    } else if (a == "--upstream-port") {
      o.upstream_port = std::atoi(v);
    } else if (a == "--delay-ms") {
      char* end = nullptr;
      const double ms = std::strtod(v, &end);
      if (end == v || *end != '\0' || ms < 0) return false;
      o.delay = std::chrono::nanoseconds(std::int64_t(ms * 1e6));
    } else if (a == "--log") {
      o.log_path = v;
    } else {
      return false;
    }
  }
  return o.upstream_port > 0;
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(std::uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

void tune(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

double msSince(Clock::time_point start, Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t - start).count();
}

class Proxy {
 public:
  Proxy(const Options& o, int listener, std::FILE* log) : o_(o), listener_(listener), log_(log) {}

  int Run() {
    while (!g_stop) {
      FlushDue();
      CloseFinished();
      std::vector<pollfd> fds;
      std::vector<std::pair<Conn*, bool>> owners;  // which conn and whether the fd is the client
      fds.push_back({listener_, POLLIN, 0});
      owners.push_back({nullptr, false});
      for (Conn& c : conns_) {
        for (const bool client : {true, false}) {
          const short ev = client ? Events(c.c2s, c.s2c) : Events(c.s2c, c.c2s);
          // A hung-up socket with nothing asked of it would wake the poll at once, again and again.
          fds.push_back({ev ? (client ? c.c2s.from : c.s2c.from) : -1, ev, 0});
          owners.push_back({&c, client});
        }
      }
      timespec ts{};
      const timespec* timeout = NextTimeout(ts);
      const int ready = ppoll(fds.data(), fds.size(), timeout, nullptr);
      if (ready < 0) {
        if (errno == EINTR) continue;
        std::perror("latency_proxy: poll");
        return 1;
      }
      const Clock::time_point now = Clock::now();
      if (fds[0].revents & POLLIN) Accept(now);
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        Conn& c = *owners[i].first;
        const bool client = owners[i].second;
        Direction& in = client ? c.c2s : c.s2c;
        Direction& out = client ? c.s2c : c.c2s;
        if (fds[i].revents & (POLLOUT | POLLHUP | POLLERR)) out.blocked = false;
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) Read(c, in, client, now);
      }
    }
    return 0;
  }

 private:
  // Reading stops at the end of the stream; writing waits for POLLOUT only when the peer is full.
  static short Events(const Direction& in, const Direction& out) {
    short ev = 0;
    if (!in.read_done) ev |= POLLIN;
    if (out.blocked && !out.write_done) ev |= POLLOUT;
    return ev;
  }

  const timespec* NextTimeout(timespec& ts) const {
    std::optional<Clock::time_point> next;
    for (const Conn& c : conns_) {
      for (const Direction* d : {&c.c2s, &c.s2c}) {
        if (d->queue.empty() || d->blocked || d->write_done) continue;
        if (!next || d->queue.front().due < *next) next = d->queue.front().due;
      }
    }
    if (!next) return nullptr;
    const auto wait = std::max(Clock::duration::zero(), *next - Clock::now());
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    ts.tv_sec = ns / 1'000'000'000;
    ts.tv_nsec = ns % 1'000'000'000;
    return &ts;
  }

  void Accept(Clock::time_point now) {
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in up = loopback(o_.upstream_port);
    if (server < 0 || connect(server, reinterpret_cast<const sockaddr*>(&up), sizeof up) != 0) {
      std::fprintf(stderr, "latency_proxy: connect to upstream port %d: %s\n", o_.upstream_port, std::strerror(errno));
      if (server >= 0) close(server);
      close(client);
      return;
    }
    tune(client);
    tune(server);
    Conn& c = conns_.emplace_back();
    c.id = ++last_id_;
    c.start = now;
    c.c2s.from = c.s2c.to = client;
    c.s2c.from = c.c2s.to = server;
  }

  void Read(Conn& c, Direction& d, bool client, Clock::time_point now) {
    if (d.read_done) return;
    char buf[65536];
    const ssize_t n = recv(d.from, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
      d.read_done = true;
      d.queue.push_back({now + o_.delay, {}});
      if (log_) std::fprintf(log_, "conn=%d t=%.3f %s end\n", c.id, msSince(c.start, now), client ? "c2s" : "s2c");
      return;
    }
    if (client && (c.flights == 0 || c.server_spoke)) {
      ++c.flights;
      c.server_spoke = false;
    }
    d.bytes += std::uint64_t(n);
    const std::string_view data(buf, std::size_t(n));
    Direction& other = client ? c.s2c : c.c2s;
    const std::string labels = d.decoder.Feed(data, client ? &other.decoder : nullptr);
    if (log_) {
      std::fprintf(log_, "conn=%d t=%.3f %s %zdB flight=%d %s\n", c.id, msSince(c.start, now),
                   client ? "c2s" : "s2c", n, c.flights, labels.c_str());
    }
    if (d.write_done) return;  // the destination is gone: drain and drop
    d.queue.push_back({now + o_.delay, std::string(data)});
  }

  void FlushDue() {
    const Clock::time_point now = Clock::now();
    for (Conn& c : conns_) {
      Flush(c, c.c2s, false, now);
      Flush(c, c.s2c, true, now);
    }
  }

  void Flush(Conn& c, Direction& d, bool to_client, Clock::time_point now) {
    while (!d.write_done && !d.blocked && !d.queue.empty() && d.queue.front().due <= now) {
      Chunk& front = d.queue.front();
      if (front.data.empty()) {
        shutdown(d.to, SHUT_WR);
        d.write_done = true;
        d.queue.clear();
        return;
      }
      const ssize_t n =
          send(d.to, front.data.data() + d.written, front.data.size() - d.written, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          d.blocked = true;
        } else if (errno != EINTR) {
          d.write_done = true;  // the reader went away; what is left is dropped
          d.queue.clear();
        }
        return;
      }
      if (to_client && n > 0) c.server_spoke = true;
      d.written += std::size_t(n);
      if (d.written == front.data.size()) {
        d.queue.pop_front();
        d.written = 0;
      }
    }
  }

  void CloseFinished() {
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (!(it->c2s.write_done && it->s2c.write_done)) {
        ++it;
        continue;
      }
      close(it->c2s.from);
      close(it->s2c.from);
      const int id = it->id, flights = it->flights;
      const auto up = it->c2s.bytes, down = it->s2c.bytes;
      it = conns_.erase(it);
      std::printf("closed conn=%d flights=%d c2s_bytes=%llu s2c_bytes=%llu open=%zu\n", id, flights,
                  static_cast<unsigned long long>(up), static_cast<unsigned long long>(down), conns_.size());
      std::fflush(stdout);
      if (log_) std::fflush(log_);
    }
  }

  const Options& o_;
  int listener_;
  std::FILE* log_;
  std::list<Conn> conns_;  // stable addresses while the poll set refers to them
  int last_id_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parseOptions(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: latency_proxy --upstream-port N [--listen-port N] [--delay-ms D] [--log FILE]\n");
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopback(o.listen_port);
  socklen_t len = sizeof addr;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 64) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("latency_proxy: listen");
    return 1;
  }
  std::FILE* log = nullptr;
  if (o.log_path && !(log = std::fopen(o.log_path, "w"))) {
    std::perror("latency_proxy: log");
    return 1;
  }
  std::printf("listening %d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  Proxy proxy(o, listener, log);
  const int rc = proxy.Run();
  if (log) std::fclose(log);
  return rc;
}
