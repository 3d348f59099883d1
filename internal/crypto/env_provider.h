// The local key provider: 32-byte master keys held in memory, AES-256-GCM sealing through OpenSSL.
// Read-only after construction; key copies are wiped when the provider is destroyed.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/crypto/envelope.h"

namespace crypto {

inline constexpr std::size_t kMasterKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// First 8 bytes of SHA-256 of the key, as 16 lower-case hexadecimal characters.
std::string kekIDOf(std::string_view key);

// nonce (12 random bytes) || AES-256-GCM ciphertext || 16-byte tag, no additional data.
base::Result<std::string> seal(std::string_view key, std::string_view plaintext);

// The plaintext of sealed bytes: CorruptCiphertext() when they are too short to hold nonce and tag,
// "crypto: authentication failed" when the tag does not match.
base::Result<std::string> unseal(std::string_view key, std::string_view sealed);

class envProvider final : public KeyProvider {
 public:
  using KeyTable = std::map<std::string, std::string, std::less<>>;  // KEK id -> key bytes

  // Every key is 32 bytes (NewEnvProvider checks). The previous keys are entered in their order:
  // one whose id is the master key's is skipped, a later one replaces an earlier one of the same id.
  envProvider(std::string master_key, std::vector<std::string> previous_keys);
  ~envProvider() override;
  envProvider(const envProvider&) = delete;
  envProvider& operator=(const envProvider&) = delete;

  base::Result<WrapResult> Rekey(const base::Context& ctx, std::string_view ciphertext,
                                 std::string_view kek_id) const override;
  base::Result<std::string> Unwrap(const base::Context& ctx, std::string_view ciphertext,
                                   std::string_view kek_id) const override;
  base::Result<WrapResult> Wrap(const base::Context& ctx, std::string_view plaintext) const override;
  std::string PrimaryKEKID() const override { return table().primary; }

  std::size_t key_count() const { return table().keys.size(); }

 private:
  struct Table {
    std::string primary;  // the master key's id; every wrap uses that key
    KeyTable keys;        // holds primary
  };
  // The ids take SHA-256, and with it OpenSSL's start-up (a few milliseconds and megabytes); they
  // are made on first use, so a run that never wraps or unwraps never pays for them.
  const Table& table() const;

  mutable std::once_flag once_;
  mutable std::string master_;                  // handed over to the table on first use
  mutable std::vector<std::string> previous_;  // likewise
  mutable Table table_;
};

}  // namespace crypto
