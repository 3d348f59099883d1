// A loopback HTTP/1.1 server for tests that stands in for a remote service: it listens on
// 127.0.0.1 at an ephemeral port (plain or TLS), records every request and answers through a
// handler. Connections are served on their own threads; handler calls are serialised. The
// destructor stops everything promptly, also while a client is connected or an answer is delayed.
// Construction failures throw std::runtime_error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method;
  std::string target;   // as sent: path and query
  std::string version;  // "HTTP/1.1"
  std::vector<HttpHeader> headers;  // in the order received
  std::string body;     // bodies framed by Content-Length or chunked encoding

  // Every value of the header `name` (ASCII case-insensitive), in order.
  std::vector<std::string> HeaderValues(std::string_view name) const;
  // The first value of the header `name`, or none.
  std::optional<std::string> Header(std::string_view name) const;
};

struct HttpResponse {
  enum class Action {
    kRespond,          // answer and keep the connection open
    kRespondAndClose,  // answer, then close (with a short Content-Length this cuts the body short)
    kClose,            // close without answering
    kReset,            // reset the connection (RST) without answering
  };

  int status = 200;
  std::vector<HttpHeader> headers;  // Content-Length is added unless given here
  std::string body;
  std::chrono::milliseconds delay{0};  // before answering
  Action action = Action::kRespond;

  static HttpResponse Json(int status, std::string body);
  static HttpResponse Redirect(int status, std::string location);
};

struct TlsFiles {
  std::string cert_file;  // PEM
  std::string key_file;   // PEM
};

class HttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  explicit HttpServer(Handler handler);
  HttpServer(Handler handler, TlsFiles tls);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string url() const;

  // Copies of the requests received so far, in arrival order.
  std::vector<HttpRequest> requests() const;
  std::size_t request_count() const;

  void SetHandler(Handler handler);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
