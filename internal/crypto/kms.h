// The Cloud KMS key provider: wraps and unwraps through the service's REST encrypt and decrypt
// methods, one HTTPS POST per call over libcurl. Read-only after construction; safe to use from
// several threads at once (each call runs its own transfer).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/crypto/envelope.h"
#include "internal/crypto/text_record.h"

namespace crypto {

inline constexpr std::string_view kDefaultKMSBase = "https://cloudkms.googleapis.com/v1";

// Fails with "crypto: kms key name required" when key is empty. An empty base takes the default
// endpoint; trailing slashes are then removed (so a base of only slashes becomes empty).
base::Result<std::shared_ptr<const KeyProvider>> NewKMSProvider(std::string_view base, std::string_view token,
                                                                std::string_view key);

// The first n bytes of s, or all of s when it is not longer.
std::string truncate(std::string_view s, std::size_t n);

// Settings of the HTTP client: the overall limit per request, and the trusted roots taken from
// SSL_CERT_FILE and SSL_CERT_DIR when they are set (the system's defaults otherwise).
struct httpClient {
  std::chrono::milliseconds timeout{15000};
  std::string ca_file;
  std::string ca_dir;
};

class kmsProvider final : public KeyProvider {
 public:
  static constexpr std::size_t kMaxResponseBody = 1 << 20;
  static constexpr std::size_t kMaxErrorBody = 300;

  kmsProvider(std::string base, std::string token, std::string key, httpClient http);
  ~kmsProvider() override;
  kmsProvider(const kmsProvider&) = delete;
  kmsProvider& operator=(const kmsProvider&) = delete;

  // Unwraps through "<base>/<kek_id>:decrypt", then wraps under the configured key.
  base::Result<WrapResult> Rekey(const base::Context& ctx, std::string_view ciphertext,
                                 std::string_view kek_id) const override;
  // POST "<base>/<kek_id>:decrypt" with {"ciphertext":...}; the answer's "plaintext" is base64.
  base::Result<std::string> Unwrap(const base::Context& ctx, std::string_view ciphertext,
                                   std::string_view kek_id) const override;
  // POST "<base>/<key>:encrypt" with {"plaintext":<padded base64>}; the KEK id is the key name.
  base::Result<WrapResult> Wrap(const base::Context& ctx, std::string_view plaintext) const override;
  std::string PrimaryKEKID() const override { return key_; }

  // One POST of `request` as compact JSON to `url`; the answer decoded into `response` when given.
  base::Status do_(const base::Context& ctx, const std::string& url, const nlohmann::json& request,
                   textRecord* response) const;

 private:
  std::string base_;
  std::string token_;
  std::string key_;
  httpClient http_;
};

}  // namespace crypto
