/*
 * Drives the remote key provider against a local HTTP server and checks both sides of the
 * exchange: the request the server recorded and the value or error the caller gets. A typical test
 * installs a handler, builds an envelope with MustGcp pointing at the server, wraps or unwraps a
 * value, then looks at the recorded requests. WrapError handles expected failures and also checks
 * that the bearer token stays out of the message. Request counts show whether something was
 * retried, redirected or refused before sending.
 */
#include "internal/crypto/kms.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "internal/crypto/envelope.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_cert.h"

namespace crypto {
namespace {

using testing_support::HttpRequest;
using testing_support::HttpResponse;
using testing_support::HttpServer;

using namespace std::chrono_literals;

constexpr char kToken[] = "ya29.secret-bearer-token";
constexpr char kKey[] = "projects/p/locations/global/keyRings/r/cryptoKeys/k";

const base::Context kCtx = base::Context::Background();

// Produces the standard padded form the service exchanges, unlike the unpadded text of locally
// sealed values.
std::string Base64Padded(const std::string& bytes) {
  // Four characters for every started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes. The returned count leaves the NUL out, so the resize drops it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Builds an envelope in "gcp" mode with both local keys empty. As a function that returns a value
// it has to use EXPECT rather than ASSERT.
Envelope MustGcp(const std::string& base, const std::string& token = kToken, const std::string& key = kKey) {
  auto env = NewEnvelopeFromMode("gcp", "", "", base, token, key);
  EXPECT_TRUE(env) << env.error().message();
  EXPECT_TRUE(env && env->has_value());
  return **env;
}

// The error of a wrap that must fail; the token never shows in it.
base::Error WrapError(const Envelope& env, const base::Context& ctx = kCtx, const std::string& plaintext = "s") {
  auto wrapped = env.WrapValue(ctx, plaintext);
  EXPECT_FALSE(wrapped) << *wrapped;
  // There is no error to hand back after an unexpected success, so a placeholder lets the caller's
  // own comparison fail too.
  if (wrapped) return base::Error("unexpected success");
  EXPECT_EQ(wrapped.error().message().find(kToken), std::string::npos) << wrapped.error().message();
  // Looking for a fragment as well catches a message that contains just part of the token.
  EXPECT_EQ(wrapped.error().message().find("secret-bearer"), std::string::npos) << wrapped.error().message();
  return wrapped.error();
}

// The text is pasted into the JSON unescaped, so it must not contain quotes, backslashes or
// control characters.
HttpResponse Ciphertext(const std::string& ct) { return HttpResponse::Json(200, R"({"ciphertext":")" + ct + R"("})"); }

TEST(KMSProviderTest, EncryptRequestCarriesExactlyTheDocumentedHeadersAndBody) {
  HttpServer server([](const HttpRequest&) {
    // The name in the answer ends in a version, so an envelope that took its id from the response
    // would be noticed. The ciphertext holds "+", "/" and "==" to show that it is stored as
    // received, without being decoded or re-encoded.
    return HttpResponse::Json(200, R"({"name":")" + std::string(kKey) + R"(/cryptoKeyVersions/7","ciphertext":"CiQAbc+/=="})");
  });
  struct Case {
    std::string token;
    std::string plaintext;
  };
  // The 48-byte plaintext encodes to 64 characters without padding; the single byte "A" becomes
  // "QQ==". The second row also covers the empty token, which must leave the Authorization header
  // out entirely rather than send a bare "Bearer".
  for (const Case& c : {Case{kToken, std::string(48, 'x')}, Case{"", "A"}}) {
    const Envelope env = MustGcp(server.url() + "/v1/", c.token);
    auto wrapped = env.WrapValue(kCtx, c.plaintext);
    ASSERT_TRUE(wrapped) << wrapped.error().message();
    // The KEK id is the configured key, not the version the service names.
    EXPECT_EQ(*wrapped, "vtrv1:" + std::string(kKey) + ":CiQAbc+/==");
    EXPECT_EQ(env.KEKOf(*wrapped), kKey);

    const HttpRequest req = server.requests().back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/v1/" + std::string(kKey) + ":encrypt");
    EXPECT_EQ(req.HeaderValues("Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(req.HeaderValues("Content-Length"), std::vector<std::string>{std::to_string(req.body.size())});
    // An Expect header would have the client wait for an interim answer before sending the body,
    // and Transfer-Encoding would replace the announced length.
    EXPECT_TRUE(req.HeaderValues("Expect").empty());
    EXPECT_TRUE(req.HeaderValues("Transfer-Encoding").empty());
    if (c.token.empty()) {
      EXPECT_TRUE(req.HeaderValues("Authorization").empty());
    } else {
      EXPECT_EQ(req.HeaderValues("Authorization"), std::vector<std::string>{"Bearer " + c.token});
    }
    const std::string b64 = Base64Padded(c.plaintext);
    EXPECT_EQ(req.body, R"({"plaintext":")" + b64 + R"("})");
    if (c.plaintext.size() == 48) {
      EXPECT_EQ(b64.size(), 64u);
      EXPECT_EQ(b64.find('='), std::string::npos);
    } else {
      EXPECT_TRUE(b64.ends_with("==")) << b64;
    }
  }
  // Two wraps and two requests: a success is not repeated.
  EXPECT_EQ(server.request_count(), 2u);
}

TEST(KMSProviderTest, StatusCodesAndBodies) {
  // The digits 0 to 9 repeated, so a cut at the wrong place or a shifted start changes the text.
  const std::string thousand = [] {
    std::string s;
    for (int i = 0; s.size() < 1000; ++i) s += std::to_string(i % 10);
    return s;
  }();
  // A row with a ciphertext expects success; nullopt expects the error text instead.
  struct Case {
    std::string name;
    HttpResponse response;
    std::optional<std::string> ciphertext;  // success
    std::string error_after_url;            // the message behind "kms <url>: "
  };
  // Success ends between 399 and 400. An error body is cut at 300 bytes, not characters: 299
  // letters followed by a two-byte character keep just its first byte. A missing, empty or null
  // result is an error even with status 200. Member names match without regard to case and the
  // last string wins, while a later null leaves the earlier value in place.
  const std::vector<Case> cases = {
      {"399 is success", HttpResponse::Json(399, R"({"ciphertext":"c399"})"), "c399", ""},
      {"201 is success", HttpResponse::Json(201, R"({"ciphertext":"c201"})"), "c201", ""},
      {"400 is an error", HttpResponse::Json(400, R"({"error":"bad"})"), std::nullopt,
       R"(status 400: {"error":"bad"})"},
      {"long error body is cut to 300 bytes", HttpResponse::Json(503, thousand), std::nullopt,
       "status 503: " + thousand.substr(0, 300)},
      {"cut inside a multi-byte character", HttpResponse::Json(500, std::string(299, 'a') + "\xc3\xa9zzz"),
       std::nullopt, "status 500: " + std::string(299, 'a') + "\xc3"},
      {"empty error body", HttpResponse::Json(404, ""), std::nullopt, "status 404: "},
      {"no ciphertext member", HttpResponse::Json(200, R"({"name":"x"})"), std::nullopt,
       "response has no ciphertext"},
      {"empty ciphertext", HttpResponse::Json(200, R"({"ciphertext":""})"), std::nullopt,
       "response has no ciphertext"},
      {"null document", HttpResponse::Json(200, "null"), std::nullopt, "response has no ciphertext"},
      {"members matched without case, last wins",
       HttpResponse::Json(200, R"({"Ciphertext":"first","CIPHERTEXT":"last","ciphertext":null})"), "last", ""},
  };
  HttpServer server(nullptr);
  for (const Case& c : cases) {
    // The handler refers to the current row. That works because the request is finished before the
    // loop moves on.
    server.SetHandler([&](const HttpRequest&) { return c.response; });
    const Envelope env = MustGcp(server.url());
    const std::string url = server.url() + "/" + kKey + ":encrypt";
    if (c.ciphertext) {
      auto wrapped = env.WrapValue(kCtx, "s");
      ASSERT_TRUE(wrapped) << c.name << ": " << wrapped.error().message();
      EXPECT_EQ(*wrapped, "vtrv1:" + std::string(kKey) + ":" + *c.ciphertext) << c.name;
    } else {
      EXPECT_EQ(WrapError(env).message(), "kms " + url + ": " + c.error_after_url) << c.name;
    }
  }
}

TEST(KMSProviderTest, BodyIsReadUpToOneMebibyte) {
  HttpServer server(nullptr);
  const Envelope env = MustGcp(server.url());
  const std::size_t limit = kmsProvider::kMaxResponseBody;
  const std::string framing = R"({"ciphertext":""})";

  // The JSON around the ciphertext takes 17 bytes, so this filler makes the whole document exactly
  // as long as the limit.
  const std::string fits(limit - framing.size(), 'c');
  server.SetHandler([&](const HttpRequest&) { return Ciphertext(fits); });
  auto wrapped = env.WrapValue(kCtx, "s");
  ASSERT_TRUE(wrapped) << wrapped.error().message();
  EXPECT_EQ(wrapped->size(), 6 + std::string(kKey).size() + 1 + fits.size());

  // One byte more, and much more: cut at the limit, the rest unread, so the document is incomplete.
  for (std::size_t extra : {std::size_t{1}, std::size_t{3} << 20}) {
    // With one extra byte the cut removes just the closing brace; with 3 MiB it falls inside the
    // string. Both must end in the same error, and a shortened ciphertext must not be accepted.
    server.SetHandler([&](const HttpRequest&) { return Ciphertext(fits + std::string(extra, 'c')); });
    // Unlike the status errors, the decoding error is passed on without the "kms" prefix and URL.
    EXPECT_EQ(WrapError(env).message(), "unexpected end of JSON input") << extra;
  }

  // An error body beyond the limit still yields its first 300 bytes.
  server.SetHandler([&](const HttpRequest&) { return HttpResponse::Json(500, std::string(2 << 20, 'e')); });
  EXPECT_EQ(WrapError(env).message(),
            "kms " + server.url() + "/" + kKey + ":encrypt: status 500: " + std::string(300, 'e'));
}

TEST(KMSProviderTest, ReadFailureAfterTheHeadersUsesTheBytesRead) {
  HttpServer server([](const HttpRequest&) {
    HttpResponse r = HttpResponse::Json(502, "partial");
    // Announces 100 bytes but sends 7 and closes, so the client's read of the body fails midway.
    // The status and the bytes that did arrive are more useful than a bare read error, and they
    // are what the message must show.
    r.headers.push_back({"Content-Length", "100"});
    r.action = HttpResponse::Action::kRespondAndClose;
    return r;
  });
  const Envelope env = MustGcp(server.url());
  EXPECT_EQ(WrapError(env).message(), "kms " + server.url() + "/" + kKey + ":encrypt: status 502: partial");
}

TEST(KMSProviderTest, NoAnswerWrapsTheCause) {
  struct Case {
    std::string name;
    HttpResponse::Action action;
  };
  // Both ways of dropping the connection happen after the request was received, so no status ever
  // reaches the client.
  for (const Case& c : {Case{"reset", HttpResponse::Action::kReset}, Case{"closed", HttpResponse::Action::kClose}}) {
    HttpServer server([&](const HttpRequest&) {
      HttpResponse r;
      r.action = c.action;
      return r;
    });
    const Envelope env = MustGcp(server.url());
    const base::Error err = WrapError(env);
    const std::string prefix = "kms " + server.url() + "/" + kKey + ":encrypt: ";
    EXPECT_TRUE(err.message().starts_with(prefix)) << c.name << ": " << err.message();
    ASSERT_NE(err.cause(), nullptr) << c.name;
    // The outer message is the prefix and the cause's message joined, so the cause stays readable
    // in the text and reachable as an object.
    EXPECT_EQ(prefix + err.cause()->message(), err.message());
    EXPECT_FALSE(err.Is(base::Context::DeadlineExceeded()));
    // A lost connection must not lead to a second attempt.
    EXPECT_EQ(server.request_count(), 1u) << c.name;
  }

  // Nothing listens on the port once the server is gone.
  std::string base;
  {
    // The inner scope destroys the server but keeps its address, which gives a port that refuses
    // connections.
    HttpServer gone(nullptr);
    base = gone.url();
  }
  const base::Error refused = WrapError(MustGcp(base));
  EXPECT_TRUE(refused.message().starts_with("kms " + base + "/" + kKey + ":encrypt: ")) << refused.message();
  EXPECT_NE(refused.cause(), nullptr);
}

TEST(KMSProviderTest, TheCallersDeadlineBoundsTheRequest) {
  HttpServer server([](const HttpRequest&) {
    HttpResponse r = Ciphertext("late");
    r.delay = 5s;
    return r;
  });
  const Envelope env = MustGcp(server.url());
  const std::string url = server.url() + "/" + kKey + ":encrypt";

  const auto start = std::chrono::steady_clock::now();
  // The answer is due after 5 s and the deadline after 500 ms. The bound of 4 s leaves room for a
  // slow machine and still proves that the client did not wait for the answer.
  const base::Error slow = WrapError(env, base::Context::WithTimeout(500ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);  // gave up well before the answer came
  EXPECT_EQ(slow.message(), "kms " + url + ": context deadline exceeded");
  // Callers can tell their own deadline from other transport failures through this sentinel as
  // well as through the text.
  EXPECT_TRUE(slow.Is(base::Context::DeadlineExceeded()));
  EXPECT_EQ(server.request_count(), 1u);

  // An expired context sends nothing.
  const base::Error expired = WrapError(env, base::Context::WithTimeout(-1s));
  EXPECT_TRUE(expired.Is(base::Context::DeadlineExceeded()));
  EXPECT_EQ(expired.message(), "kms " + url + ": context deadline exceeded");
  // The count still stands at the one request from the slow call.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(KMSProviderTest, TheClientsOwnLimitIsNotTheCallersDeadline) {
  HttpServer server([](const HttpRequest&) {
    HttpResponse r = HttpResponse::Json(200, "not json at all");
    r.delay = 3s;
    return r;
  });
  // Built directly instead of through MustGcp, so that the HTTP client can be given a limit of 300
  // ms.
  const kmsProvider provider(server.url(), kToken, kKey, httpClient{300ms, {}, {}});
  const std::string url = server.url() + "/x:encrypt";
  const nlohmann::json request = {{"plaintext", "cw=="}};

  textRecord record{"ciphertext", {}};
  // The context allows 20 s and the answer comes after 3 s, so a timeout can come from the
  // client's limit alone. It must then not pass as the caller's expired deadline.
  const auto st = provider.do_(base::Context::WithTimeout(20s), url, request, &record);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("kms " + url + ": Timeout was reached")) << st.error().message();
  EXPECT_FALSE(st.error().Is(base::Context::DeadlineExceeded()));

  // Without a response record the body is not decoded.
  server.SetHandler([](const HttpRequest&) { return HttpResponse::Json(200, "not json at all"); });
  // The same unparsable body is a success when no record is wanted and an error when one is, which
  // isolates the decoding step.
  EXPECT_TRUE(provider.do_(kCtx, url, request, nullptr));
  EXPECT_FALSE(provider.do_(kCtx, url, request, &record));
}

TEST(KMSProviderTest, RedirectsAreFollowedForAtMostTenHops) {
  HttpServer server(nullptr);
  server.SetHandler([&](const HttpRequest& req) {
    // The first request goes under /v1/ and is sent to an absolute URL outside it, so the second
    // one reaches the answer below. Returning the method in the ciphertext shows what arrived
    // there.
    if (req.target.starts_with("/v1/")) return HttpResponse::Redirect(307, server.url() + "/moved/encrypt");
    return Ciphertext("moved-" + req.method);
  });

  auto moved = MustGcp(server.url() + "/v1").WrapValue(kCtx, "secret");
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, "vtrv1:" + std::string(kKey) + ":moved-POST");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/moved/encrypt");
  EXPECT_EQ(reqs[1].method, "POST");
  // A 307 requires the method and body to be repeated unchanged, otherwise the service would
  // receive an empty encrypt request.
  EXPECT_EQ(reqs[1].body, reqs[0].body);
  EXPECT_EQ(reqs[1].HeaderValues("Content-Type"), std::vector<std::string>{"application/json"});

  // 303 turns the POST into a GET without a body.
  server.SetHandler([&](const HttpRequest& req) {
    // The location is relative here, so it has to be resolved against the URL of the request.
    if (req.method == "POST") return HttpResponse::Redirect(303, "/fetched");
    return Ciphertext(req.method + ":" + std::to_string(req.body.size()));
  });
  auto got = MustGcp(server.url()).WrapValue(kCtx, "secret");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "vtrv1:" + std::string(kKey) + ":GET:0");

  server.SetHandler([](const HttpRequest&) { return HttpResponse::Redirect(307, "/loop"); });
  // The server keeps counting across handlers, and the two parts above already account for four
  // requests. The difference covers the loop alone.
  const std::size_t before = server.request_count();
  const base::Error loop = WrapError(MustGcp(server.url()));
  EXPECT_TRUE(loop.message().starts_with("kms " + server.url() + "/" + kKey + ":encrypt: ")) << loop.message();
  EXPECT_EQ(server.request_count() - before, 11u);  // the request and ten redirects
}

TEST(KMSProviderTest, BaseURLHandling) {
  HttpServer server([](const HttpRequest&) { return Ciphertext("c"); });
  // A path in the base is kept and any number of trailing slashes is dropped, so the three
  // spellings give the same target with a single slash before the key.
  for (const std::string suffix : {"/api/v1", "/api/v1/", "/api/v1///"}) {
    auto wrapped = MustGcp(server.url() + suffix).WrapValue(kCtx, "s");
    ASSERT_TRUE(wrapped) << suffix << ": " << wrapped.error().message();
    EXPECT_EQ(server.requests().back().target, "/api/v1/" + std::string(kKey) + ":encrypt") << suffix;
  }

  // The default endpoint, seen through a request that is never sent.
  const base::Error def = WrapError(MustGcp(""), base::Context::WithTimeout(-1s));
  EXPECT_EQ(def.message(), "kms https://cloudkms.googleapis.com/v1/" + std::string(kKey) +
                               ":encrypt: context deadline exceeded");

  struct Unusable {
    std::string base;
    std::string url;
  };
  // Slashes alone are trimmed to nothing, which leaves a URL with no scheme or host. The others
  // have an unsupported scheme or none. Building the envelope succeeds for these, and the error
  // appears at the first wrap.
  for (const Unusable& u : {Unusable{"///", "/k:encrypt"}, Unusable{"/", "/k:encrypt"},
                            Unusable{"ftp://127.0.0.1/v1", "ftp://127.0.0.1/v1/k:encrypt"},
                            Unusable{"127.0.0.1:8080", "127.0.0.1:8080/k:encrypt"}}) {
    const Envelope env = MustGcp(u.base, kToken, "k");  // accepted at construction
    const base::Error err = WrapError(env);
    EXPECT_TRUE(err.message().starts_with("kms " + u.url + ": ")) << u.base << ": " << err.message();
    EXPECT_EQ(err.cause(), nullptr) << u.base << ": the request-building error, not a wrapped cause";
  }
  // The three suffix cases reached the server; the default endpoint and the unusable bases added
  // nothing.
  EXPECT_EQ(server.request_count(), 3u);
}

TEST(KMSProviderTest, ATokenThatCouldSplitHeadersIsRefusedBeforeSending) {
  HttpServer server([](const HttpRequest&) { return Ciphertext("c"); });
  // Covers CR LF with a further header, a lone trailing LF, and a NUL in the middle. The NUL is
  // appended as a counted string because a literal would end there.
  for (const std::string& token : {std::string(kToken) + "\r\nX-Injected: 1", std::string(kToken) + "\n",
                                   std::string(kToken) + std::string(1, '\0') + "x"}) {
    const base::Error err = WrapError(MustGcp(server.url(), token));
    // The message names the header but not its value, which would otherwise put the token into
    // logs.
    EXPECT_EQ(err.message(),
              "kms " + server.url() + "/" + kKey + ":encrypt: invalid header field value for \"Authorization\"");
  }
  // The token is checked before anything is sent, so the server sees no request at all.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(KMSProviderTest, UnwrapAndRekeyUseTheDecryptMethod) {
  HttpServer server([](const HttpRequest& req) {
    if (req.target.ends_with(":decrypt")) {
      // The plaintext has a NUL inside, so 3 + 1 + 6 = 10 bytes must survive the base64 and JSON
      // steps.
      return HttpResponse::Json(200, R"({"plaintext":")" + Base64Padded(std::string("top\0secret", 10)) + R"("})");
    }
    return Ciphertext("fresh");
  });
  const Envelope env = MustGcp(server.url() + "/v1");
  // The id in this value differs from the configured key. Decryption must go to the key named in
  // the value, or values wrapped before a key change could no longer be read.
  const std::string stored = "vtrv1:projects/p/cryptoKeys/old:CiQAold==";

  auto opened = env.UnwrapValue(kCtx, stored);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, std::string("top\0secret", 10));
  HttpRequest req = server.requests().back();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/projects/p/cryptoKeys/old:decrypt");
  EXPECT_EQ(req.body, R"({"ciphertext":"CiQAold=="})");
  EXPECT_EQ(req.HeaderValues("Authorization"), std::vector<std::string>{std::string("Bearer ") + kToken});

  // Makes two calls: decrypt under the old key named in the value, then encrypt under the
  // configured one. The last recorded request is therefore the encrypt call, and it carries the
  // same ten bytes.
  auto rekeyed = env.RekeyValue(kCtx, stored);
  ASSERT_TRUE(rekeyed) << rekeyed.error().message();
  EXPECT_EQ(*rekeyed, "vtrv1:" + std::string(kKey) + ":fresh");
  req = server.requests().back();
  EXPECT_EQ(req.body, R"({"plaintext":")" + Base64Padded(std::string("top\0secret", 10)) + R"("})");
  EXPECT_EQ(env.PrimaryKEK(), kKey);

  // The JSON is valid and has the expected member, so the failure lies in decoding its content and
  // is reported with the decrypt URL.
  server.SetHandler([](const HttpRequest&) { return HttpResponse::Json(200, R"({"plaintext":"*not base64*"})"); });
  auto bad = env.UnwrapValue(kCtx, stored);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "kms " + server.url() + "/v1/projects/p/cryptoKeys/old:decrypt: response plaintext is not base64");

  // With no ciphertext after the colon the value is refused for its form, giving the same sentinel
  // as for locally sealed values.
  auto corrupt = env.UnwrapValue(kCtx, "vtrv1:projects/p/cryptoKeys/old:");
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(corrupt.error().Is(CorruptCiphertext()));
}

// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  // A null value means the variable is to be unset. The old value is copied first because the
  // pointer from getenv may become invalid once the environment changes.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
  // Puts back the former value, or removes the variable if it did not exist before. The optional
  // keeps unset apart from set but empty.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Not copied, so the name must outlive the object; the callers here pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(KMSProviderTest, TLSIsVerifiedAgainstTheTrustedRoots) {
  // Declared before the server so that the certificate files outlive it.
  testing_support::TempDir dir;
  const auto cert = testing_support::MakeSelfSignedCert(dir);
  HttpServer server([](const HttpRequest&) { return Ciphertext("tls"); },
                    testing_support::TlsFiles{cert.cert_file, cert.key_file});
  ASSERT_TRUE(server.url().starts_with("https://"));

  {
    // Clearing both variables leaves the default roots, which do not include the certificate just
    // made. The envelope is built and used inside the scope, so the settings hold for both steps.
    ScopedEnv file("SSL_CERT_FILE", nullptr);
    ScopedEnv cert_dir("SSL_CERT_DIR", nullptr);
    const base::Error err = WrapError(MustGcp(server.url()));
    EXPECT_TRUE(err.message().starts_with("kms " + server.url() + "/" + kKey + ":encrypt: ")) << err.message();
    EXPECT_NE(err.cause(), nullptr);
  }
  {
    // A root store of only another certificate does not help either.
    testing_support::TempDir other_dir;
    const auto other = testing_support::MakeSelfSignedCert(other_dir, "other");
    ScopedEnv file("SSL_CERT_FILE", other.cert_file.c_str());
    ScopedEnv cert_dir("SSL_CERT_DIR", nullptr);
    // The returned error is not needed: WrapError itself records a failure if the wrap succeeds or
    // the token shows.
    WrapError(MustGcp(server.url()));
  }
  // Both handshakes failed before any HTTP was exchanged, so the bearer token was not sent to an
  // unverified server.
  EXPECT_EQ(server.request_count(), 0u);
  {
    // Naming the server's own certificate as the root is the one change that makes the same
    // request succeed.
    ScopedEnv file("SSL_CERT_FILE", cert.cert_file.c_str());
    auto wrapped = MustGcp(server.url()).WrapValue(kCtx, "s");
    ASSERT_TRUE(wrapped) << wrapped.error().message();
    EXPECT_EQ(*wrapped, "vtrv1:" + std::string(kKey) + ":tls");
  }
  {
    // A "localhost" URL matches the certificate's DNS name.
    ScopedEnv file("SSL_CERT_FILE", cert.cert_file.c_str());
    auto wrapped = MustGcp("https://localhost:" + std::to_string(server.port())).WrapValue(kCtx, "s");
    ASSERT_TRUE(wrapped) << wrapped.error().message();
  }
  // Just the two verified connections delivered a request.
  EXPECT_EQ(server.request_count(), 2u);
}

// The limit is in bytes, and text of exactly that length stays whole. A two-byte character cut at
// 1 leaves its first byte, the same result as for the 300-byte error bodies above.
TEST(KMSProviderTest, TruncateCountsBytes) {
  EXPECT_EQ(truncate("", 3), "");
  EXPECT_EQ(truncate("abc", 3), "abc");
  EXPECT_EQ(truncate("abcd", 3), "abc");
  EXPECT_EQ(truncate("\xc3\xa9", 1), "\xc3");
  EXPECT_EQ(truncate("abc", 0), "");
}

}  // namespace
}  // namespace crypto
