#include "tests/support/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace testing_support {
namespace {

constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Writes to a peer that has gone away must fail with EPIPE, not end the test process.
void BlockSigpipeInThisThread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// One accepted connection: non-blocking socket, optional TLS, every wait also watching the stop pipe.
class Conn {
 public:
  Conn(int fd, SSL* ssl, int stop_fd) : fd_(fd), ssl_(ssl), stop_fd_(stop_fd) {}
  ~Conn() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
  }

  // Waits for `events` on the socket; false on stop, timeout or error.
  bool Wait(short events, int timeout_ms = -1) {
    pollfd fds[2] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
      const int n = poll(fds, 2, timeout_ms);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || (fds[1].revents & POLLIN) != 0) return false;
      return true;
    }
  }

  // Sleeps, cut short by the stop pipe; false when stopping.
  bool Sleep(std::chrono::milliseconds d) {
    pollfd fd{stop_fd_, POLLIN, 0};
    const auto end = std::chrono::steady_clock::now() + d;
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return true;
      const int n = poll(&fd, 1, static_cast<int>(left));
      if (n > 0) return false;
      if (n < 0 && errno != EINTR) return false;
    }
  }

  bool Handshake() {
    if (ssl_ == nullptr) return true;
    for (;;) {
      const int rc = SSL_accept(ssl_);
      if (rc == 1) return true;
      if (!WaitFor(SSL_get_error(ssl_, rc))) return false;
    }
  }

  // Bytes read; 0 at end of stream or on any failure or stop.
  std::size_t Read(char* buf, std::size_t n) {
    for (;;) {
      if (ssl_ != nullptr) {
        const int rc = SSL_read(ssl_, buf, static_cast<int>(n));
        if (rc > 0) return static_cast<std::size_t>(rc);
        if (!WaitFor(SSL_get_error(ssl_, rc))) return 0;
        continue;
      }
      const ssize_t rc = recv(fd_, buf, n, 0);
      if (rc > 0) return static_cast<std::size_t>(rc);
      if (rc == 0) return 0;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
      if (!Wait(POLLIN)) return 0;
    }
  }

  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      if (ssl_ != nullptr) {
        const int rc = SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
        if (rc > 0) {
          data.remove_prefix(static_cast<std::size_t>(rc));
          continue;
        }
        if (!WaitFor(SSL_get_error(ssl_, rc))) return false;
        continue;
      }
      const ssize_t rc = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (rc > 0) {
        data.remove_prefix(static_cast<std::size_t>(rc));
        continue;
      }
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!Wait(POLLOUT)) return false;
        continue;
      }
      return false;
    }
    return true;
  }

  void Reset() {
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    if (ssl_ != nullptr) {
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    close(fd_);
    fd_ = -1;
  }

  void CloseGracefully() {
    if (ssl_ != nullptr) SSL_shutdown(ssl_);
    shutdown(fd_, SHUT_WR);
  }

 private:
  bool WaitFor(int ssl_error) {
    if (ssl_error == SSL_ERROR_WANT_READ) return Wait(POLLIN);
    if (ssl_error == SSL_ERROR_WANT_WRITE) return Wait(POLLOUT);
    ERR_clear_error();
    return false;
  }

  int fd_;
  SSL* ssl_;
  int stop_fd_;
};

// Reads one request from `conn`, keeping any bytes of the next one in `buffer`. None at end of stream.
std::optional<HttpRequest> ReadRequest(Conn& conn, std::string& buffer) {
  char chunk[16384];
  auto fill = [&]() {
    const std::size_t n = conn.Read(chunk, sizeof chunk);
    buffer.append(chunk, n);
    return n > 0;
  };
  std::size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > kMaxHeaderBytes || !fill()) return std::nullopt;
  }
  HttpRequest req;
  std::string_view head(buffer.data(), end);
  std::size_t line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const auto sp1 = request_line.find(' ');
  const auto sp2 = request_line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  req.method = request_line.substr(0, sp1);
  req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.version = request_line.substr(sp2 + 1);
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    req.headers.push_back({std::string(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1)))});
  }
  buffer.erase(0, end + 4);

  const auto te = req.Header("Transfer-Encoding");
  if (te && EqualsIgnoringCase(*te, "chunked")) {
    for (;;) {
      std::size_t eol;
      while ((eol = buffer.find("\r\n")) == std::string::npos) {
        if (!fill()) return std::nullopt;
      }
      const std::size_t size = std::strtoul(buffer.substr(0, eol).c_str(), nullptr, 16);
      buffer.erase(0, eol + 2);
      while (buffer.size() < size + 2) {
        if (!fill()) return std::nullopt;
      }
      req.body.append(buffer, 0, size);
      buffer.erase(0, size + 2);
      if (size == 0) break;
    }
  } else if (const auto cl = req.Header("Content-Length")) {
    const std::size_t size = std::strtoul(cl->c_str(), nullptr, 10);
    while (buffer.size() < size) {
      if (!fill()) return std::nullopt;
    }
    req.body = buffer.substr(0, size);
    buffer.erase(0, size);
  }
  return req;
}

std::string Serialise(const HttpResponse& resp) {
  std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + Reason(resp.status) + "\r\n";
  bool has_length = false;
  for (const auto& h : resp.headers) {
    has_length = has_length || EqualsIgnoringCase(h.name, "Content-Length");
    out += h.name + ": " + h.value + "\r\n";
  }
  if (!has_length) out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
  out += "\r\n";
  out += resp.body;
  return out;
}

}  // namespace

std::vector<std::string> HttpRequest::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : headers) {
    if (EqualsIgnoringCase(h.name, name)) out.push_back(h.value);
  }
  return out;
}

std::optional<std::string> HttpRequest::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualsIgnoringCase(h.name, name)) return h.value;
  }
  return std::nullopt;
}

HttpResponse HttpResponse::Json(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(body);
  return r;
}

HttpResponse HttpResponse::Redirect(int status, std::string location) {
  HttpResponse r;
  r.status = status;
  r.headers.push_back({"Location", std::move(location)});
  return r;
}

struct HttpServer::Impl {
  int listen_fd = -1;
  int stop_pipe[2] = {-1, -1};
  std::uint16_t port = 0;
  SSL_CTX* ssl_ctx = nullptr;

  mutable std::mutex mu;  // guards requests, handler, conn_threads
  std::vector<HttpRequest> requests;
  Handler handler;
  std::mutex handler_mu;  // serialises handler calls
  std::list<std::thread> conn_threads;
  std::thread accept_thread;

  ~Impl() {
    if (stop_pipe[1] >= 0) {
      const char b = 's';
      (void)!write(stop_pipe[1], &b, 1);
    }
    if (accept_thread.joinable()) accept_thread.join();
    // No new connection threads appear once the accept thread has ended.
    for (auto& t : conn_threads) t.join();
    if (listen_fd >= 0) close(listen_fd);
    for (int fd : stop_pipe) {
      if (fd >= 0) close(fd);
    }
    if (ssl_ctx != nullptr) SSL_CTX_free(ssl_ctx);
  }

  void Start(const std::optional<TlsFiles>& tls) {
    if (tls) {
      ssl_ctx = SSL_CTX_new(TLS_server_method());
      if (ssl_ctx == nullptr ||
          SSL_CTX_use_certificate_chain_file(ssl_ctx, tls->cert_file.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(ssl_ctx, tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        ERR_clear_error();
        throw std::runtime_error("http server: cannot load the TLS certificate or key");
      }
    }
    if (pipe2(stop_pipe, O_CLOEXEC) != 0) throw std::runtime_error("http server: pipe failed");
    listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd < 0) throw std::runtime_error("http server: socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd, 64) != 0 ||
        getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error(std::string("http server: cannot listen: ") + std::strerror(errno));
    }
    port = ntohs(addr.sin_port);
    accept_thread = std::thread([this] { AcceptLoop(); });
  }

  void AcceptLoop() {
    BlockSigpipeInThisThread();
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
    for (;;) {
      const int n = poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents & POLLIN) != 0) return;
      const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu);
      conn_threads.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    BlockSigpipeInThisThread();
    SSL* ssl = nullptr;
    if (ssl_ctx != nullptr) {
      ssl = SSL_new(ssl_ctx);
      if (ssl == nullptr) {
        close(fd);
        return;
      }
      SSL_set_fd(ssl, fd);
    }
    Conn conn(fd, ssl, stop_pipe[0]);
    if (!conn.Handshake()) return;
    std::string buffer;
    for (;;) {
      auto req = ReadRequest(conn, buffer);
      if (!req) return;
      Handler h;
      {
        std::lock_guard lock(mu);
        requests.push_back(*req);
        h = handler;
      }
      HttpResponse resp;
      {
        std::lock_guard lock(handler_mu);
        resp = h ? h(*req) : HttpResponse::Json(404, "{}");
      }
      if (resp.delay.count() > 0 && !conn.Sleep(resp.delay)) return;
      switch (resp.action) {
        case HttpResponse::Action::kClose:
          conn.CloseGracefully();
          return;
        case HttpResponse::Action::kReset:
          conn.Reset();
          return;
        case HttpResponse::Action::kRespond:
        case HttpResponse::Action::kRespondAndClose:
          break;
      }
      if (!conn.WriteAll(Serialise(resp))) return;
      const auto connection = req->Header("Connection");
      if (resp.action == HttpResponse::Action::kRespondAndClose ||
          (connection && EqualsIgnoringCase(*connection, "close"))) {
        conn.CloseGracefully();
        return;
      }
    }
  }
};

HttpServer::HttpServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->Start(std::nullopt);
}

HttpServer::HttpServer(Handler handler, TlsFiles tls) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->Start(tls);
}

HttpServer::~HttpServer() = default;

std::uint16_t HttpServer::port() const { return impl_->port; }

std::string HttpServer::url() const {
  return std::string(impl_->ssl_ctx != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::size_t HttpServer::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

void HttpServer::SetHandler(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

}  // namespace testing_support
