/*
 * Wraps and unwraps secrets by posting JSON to a key management service over HTTP with libcurl.
 * Wrap and Unwrap each build a URL from the base, a key name and an action, then call do_, which
 * sends the request and decodes one text field of the answer. During the transfer two callbacks
 * fill a shared Transfer record, from which do_ decides whether a final answer arrived even if
 * curl reports a failure. Secrets travel as base64 inside the JSON, so several buffers on the way
 * are wiped after use.
 */
#include "internal/crypto/kms.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/base/base64.h"

namespace crypto {
namespace {

struct EasyCleanup {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlCleanup {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Header lines may hold the bearer token: wipe them before they are freed.
struct SlistCleanup {
  void operator()(curl_slist* list) const {
    for (curl_slist* l = list; l != nullptr; l = l->next) OPENSSL_cleanse(l->data, std::strlen(l->data));
    curl_slist_free_all(list);
  }
};

// libcurl's global set-up runs once per process, on the first request. Its result is kept, so a
// failure is reported again by later requests and the set-up is not retried.
base::Status GlobalInit() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK) return base::Fail(std::string("kms: initialising libcurl: ") + curl_easy_strerror(rc));
  return {};
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Folds A to Z alone and ignores the locale; strings of different length are never equal.
bool EqualsIgnoringASCIICase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// The URL must parse and name http or https; anything else cannot become a request.
base::Status CheckURL(const std::string& url) {
  std::unique_ptr<CURLU, UrlCleanup> u(curl_url());
  if (!u) return base::Fail("kms " + url + ": out of memory");
  if (const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return base::Fail("kms " + url + ": invalid request URL: " + curl_url_strerror(rc));
  }
  char* scheme = nullptr;
  // The scheme is allocated by libcurl and must be released with curl_free, so it is copied first
  // for use in the message.
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) {
    return base::Fail("kms " + url + ": invalid request URL: no scheme");
  }
  const std::string s(scheme);
  curl_free(scheme);
  if (!EqualsIgnoringASCIICase(s, "http") && !EqualsIgnoringASCIICase(s, "https")) {
    return base::Fail("kms " + url + ": unsupported protocol scheme \"" + s + "\"");
  }
  return {};
}

// A header value may not hold control characters other than tab; this also keeps a token from
// smuggling extra header lines into the request.
bool ValidHeaderValue(std::string_view v) {
  return std::ranges::none_of(v, [](char c) {
    // Where char is signed, a byte such as 0xE9 would be negative and count as below 0x20; the
    // cast keeps bytes from 0x80 up acceptable.
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

// What the callbacks collect during one transfer. Bodies of redirect answers that curl follows are
// not delivered, and every new status line starts afresh.
struct Transfer {
  std::string body;
  bool over_limit = false;
  long status = 0;           // of the answer being received
  bool has_location = false;
  bool responded = false;    // the headers of a final (not followed) answer are complete
  // Copy of status taken when those headers end; do_ falls back on it if the transfer breaks off
  // later.
  long final_status = 0;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const std::size_t len = size * nmemb;
  // Cannot wrap around, because the body is never allowed to grow past the limit. A chunk that
  // fills the room exactly is still accepted.
  const std::size_t room = kmsProvider::kMaxResponseBody - t->body.size();
  if (len > room) {
    t->body.append(data, room);
    t->over_limit = true;
    // curl treats a count other than the one it offered as a write error. Here len is greater than
    // room and so not 0, which makes 0 such a count.
    return 0;  // stops the transfer; the rest is left unread
  }
  t->body.append(data, len);
  return len;
}

// Called once per header line, for each answer in a redirect chain. A status line resets the
// record, a location line is noted, and the blank line that ends the headers decides whether this
// answer is the final one.
std::size_t OnHeader(char* data, std::size_t size, std::size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const std::size_t len = size * nmemb;
  const std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    const auto sp = line.find(' ');
    // In "HTTP/1.1 200 OK" the first space is at 8, so the three characters from 9 on give 200. A
    // status line without a space gives 0.
    t->status = sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    t->has_location = false;
    t->body.clear();
    t->over_limit = false;
  } else if (line == "\r\n" || line == "\n") {
    const bool redirect =
        t->has_location && (t->status == 301 || t->status == 302 || t->status == 303 || t->status == 307 ||
                            t->status == 308);
    // Interim answers such as 100 also end in a blank line but are below 200, so they do not count
    // as a response.
    if (t->status >= 200 && !redirect) {
      t->responded = true;
      t->final_status = t->status;
    }
  } else if (line.size() > 9 && EqualsIgnoringASCIICase(line.substr(0, 9), "location:")) {
    // The name with its colon is 9 characters long. A header with nothing but blanks after it is
    // treated as absent.
    t->has_location = line.find_first_not_of(" \t\r\n", 9) != std::string_view::npos;
  }
  return len;
}

// For requests that got no final answer: puts the URL in front of the text and passes the cause
// along too.
base::Error NoResponse(const std::string& url, const base::Error& cause) {
  return base::Error::Wrap("kms " + url + ": " + cause.message(), cause);
}

std::string TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string truncate(std::string_view s, std::size_t n) { return std::string(s.substr(0, std::min(n, s.size()))); }

// The parameter base hides the namespace of that name for ordinary use, but base::Fail still works
// because a name before :: is looked up among namespaces and types. An empty token is accepted and
// leads to requests without an Authorization header.
base::Result<std::shared_ptr<const KeyProvider>> NewKMSProvider(std::string_view base, std::string_view token,
                                                                std::string_view key) {
  if (base.empty()) base = kDefaultKMSBase;
  if (key.empty()) return base::Fail("crypto: kms key name required");
  httpClient http;
  // The certificate locations are read once here, so later changes to the environment do not
  // affect this provider. An empty value leaves curl's own setting in place.
  http.ca_file = Getenv("SSL_CERT_FILE");
  http.ca_dir = Getenv("SSL_CERT_DIR");
  // Trailing slashes are removed because the request URLs add one themselves.
  return std::make_shared<const kmsProvider>(TrimTrailingSlashes(base), std::string(token), std::string(key),
                                             std::move(http));
}

kmsProvider::kmsProvider(std::string base, std::string token, std::string key, httpClient http)
    : base_(std::move(base)), token_(std::move(token)), key_(std::move(key)), http_(std::move(http)) {}

kmsProvider::~kmsProvider() {
  if (!token_.empty()) OPENSSL_cleanse(token_.data(), token_.size());
}

base::Result<WrapResult> kmsProvider::Wrap(const base::Context& ctx, std::string_view plaintext) const {
  const nlohmann::json request = {{"plaintext", base::Base64Encode(plaintext)}};
  const std::string url = base_ + "/" + key_ + ":encrypt";
  // The record names the JSON field to read; do_ leaves its text in value.
  textRecord response{"ciphertext", {}};
  if (auto st = do_(ctx, url, request, &response); !st) return base::Fail(st.error());
  // An empty ciphertext would make a wrapped value that cannot be split or opened again.
  if (response.value.empty()) return base::Fail("kms " + url + ": response has no ciphertext");
  // The id stored with the value is the key name itself, which Unwrap later puts into its URL.
  return WrapResult{std::move(response.value), key_};
}

// The URL is built from kek_id and not from key_, so values wrapped under another key name can
// still be opened after the configured key has changed.
base::Result<std::string> kmsProvider::Unwrap(const base::Context& ctx, std::string_view ciphertext,
                                              std::string_view kek_id) const {
  const nlohmann::json request = {{"ciphertext", std::string(ciphertext)}};
  const std::string url = base_ + "/" + std::string(kek_id) + ":decrypt";
  textRecord response{"plaintext", {}};
  if (auto st = do_(ctx, url, request, &response); !st) return base::Fail(st.error());
  auto plaintext = base::Base64Decode(response.value);
  // The base64 text is as secret as the plaintext, so it is wiped before the decoding result is
  // checked.
  if (!response.value.empty()) OPENSSL_cleanse(response.value.data(), response.value.size());
  if (!plaintext) return base::Fail("kms " + url + ": response plaintext is not base64");
  return std::move(*plaintext);
}

base::Result<WrapResult> kmsProvider::Rekey(const base::Context& ctx, std::string_view ciphertext,
                                            std::string_view kek_id) const {
  auto plaintext = Unwrap(ctx, ciphertext, kek_id);
  if (!plaintext) return base::Fail(plaintext.error());
  auto wrapped = Wrap(ctx, *plaintext);
  // Wiped on both outcomes of Wrap, before its result is returned.
  if (!plaintext->empty()) OPENSSL_cleanse(plaintext->data(), plaintext->size());
  return wrapped;
}

// Runs in stages: serialise, check URL and token, build the headers, work out the time limit,
// transfer, then judge the answer. On success the field is in response; a null response means the
// body is not decoded.
base::Status kmsProvider::do_(const base::Context& ctx, const std::string& url, const nlohmann::json& request,
                              textRecord* response) const {
  std::string body;
  try {
    // With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler
    // would throw.
    body = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return base::Fail(std::string("json: ") + e.what());
  }
  // Wipes the serialised request on every way out of the function, the early returns included. It
  // is declared after body and so is destroyed first, while the string still exists.
  struct BodyWipe {
    std::string& s;
    ~BodyWipe() {
      if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    }
  } body_wipe{body};

  if (auto st = GlobalInit(); !st) return st;
  if (auto st = CheckURL(url); !st) return st;
  if (!ValidHeaderValue(token_)) return base::Fail("kms " + url + ": invalid header field value for \"Authorization\"");

  std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
  if (!easy) return base::Fail("kms " + url + ": out of memory");

  std::unique_ptr<curl_slist, SlistCleanup> headers;
  auto add_header = [&headers](const std::string& line) {
    // A failed append returns null and leaves the old list intact, still owned by headers.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    (void)headers.release();
    // Appending to a non-empty list returns the same head pointer, so a reset without the release
    // above would free the list just extended.
    headers.reset(next);
    return true;
  };
  // A name with nothing after the colon tells curl not to send that header, which it might
  // otherwise add by itself.
  bool headers_ok = add_header("Content-Type: application/json") && add_header("Expect:") && add_header("Accept:");
  if (headers_ok && !token_.empty()) {
    std::string auth = "Authorization: Bearer " + token_;
    headers_ok = add_header(auth);
    // The list holds its own copy of the line, which SlistCleanup wipes later.
    OPENSSL_cleanse(auth.data(), auth.size());
  }
  if (!headers_ok) return base::Fail("kms " + url + ": out of memory");

  if (ctx.expired()) return base::Fail(NoResponse(url, base::Context::DeadlineExceeded()));
  // Rounded up so that 0.4 ms left becomes 1 ms; curl reads a timeout of 0 as no limit, which is
  // also why the option below is set to at least 1.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(ctx.remaining());
  // Remembers which of the two limits is in force, so that a timeout can be blamed on the caller's
  // deadline or on the client's own setting.
  const bool deadline_binds = ctx.has_deadline() && left < http_.timeout;
  const auto limit = deadline_binds ? left : http_.timeout;

  Transfer t;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* h = easy.get();
  bool set_ok = true;
  // Collects the results so that one check after the last option is enough. Among the options, the
  // body size must be set before COPYPOSTFIELDS, which copies that many bytes at once.
  auto set = [&set_ok](CURLcode rc) { set_ok = set_ok && rc == CURLE_OK; };
  set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf));
  set(curl_easy_setopt(h, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L));
  set(curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L));
  set(curl_easy_setopt(h, CURLOPT_POSTREDIR, 0L));
  set(curl_easy_setopt(h, CURLOPT_POST, 1L));
  set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())));
  set(curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str()));
  set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()));
  set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody));
  set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &t));
  set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader));
  set(curl_easy_setopt(h, CURLOPT_HEADERDATA, &t));
  set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(limit.count(), 1))));
  set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
  if (!http_.ca_file.empty()) set(curl_easy_setopt(h, CURLOPT_CAINFO, http_.ca_file.c_str()));
  if (!http_.ca_dir.empty()) set(curl_easy_setopt(h, CURLOPT_CAPATH, http_.ca_dir.c_str()));
  if (!set_ok) return base::Fail("kms " + url + ": setting up the request failed");

  const CURLcode rc = curl_easy_perform(h);
  // If the transfer fails after the headers of a final answer, this status stands: a 503 whose
  // body breaks off is still reported as status 503 with the part that arrived.
  long status = t.final_status;
  if (rc == CURLE_OK) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  } else if (!t.responded) {
    // With 5 s left and a client timeout of 30 s, running out of time is reported as the exceeded
    // deadline. With 60 s left the client timeout strikes first, and curl's own text is used
    // unless the deadline has passed too.
    if (rc == CURLE_OPERATION_TIMEDOUT && (deadline_binds || ctx.expired())) {
      return base::Fail(NoResponse(url, base::Context::DeadlineExceeded()));
    }
    std::string cause = curl_easy_strerror(rc);
    // curl fills this buffer only when it has more to say than the general text for the code.
    if (errbuf[0] != '\0') {
      cause += ": ";
      cause += errbuf;
    }
    return base::Fail(NoResponse(url, base::Error(std::move(cause))));
  }
  // A failure while reading the body (the size limit included) is not reported: the bytes read are used.

  if (status >= 400) {
    // The answer's text is cut to kMaxErrorBody bytes to keep the message short.
    return base::Fail("kms " + url + ": status " + std::to_string(status) + ": " + truncate(t.body, kMaxErrorBody));
  }
  if (response == nullptr) return {};
  return decodeTextRecord(t.body, *response);
}

}  // namespace crypto
