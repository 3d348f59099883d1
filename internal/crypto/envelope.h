// The secret envelope: wraps a secret into the stored form "vtrv1:<KEK id>:<ciphertext>" through one
// key provider (local AES-256-GCM master keys or Cloud KMS) and reads a wrapped value back.
// Envelopes and providers are read-only after construction; any number of threads may use them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace crypto {

// A provider's ciphertext text and the id of the key-encryption key it is bound to.
struct WrapResult {
  std::string ciphertext;
  std::string kek_id;
};

// Encrypts and decrypts secrets under key-encryption keys. Implementations hold no mutable state.
class KeyProvider {
 public:
  virtual ~KeyProvider() = default;

  // Opens `ciphertext` (bound to `kek_id`) and wraps its plaintext again under the primary key.
  virtual base::Result<WrapResult> Rekey(const base::Context& ctx, std::string_view ciphertext,
                                         std::string_view kek_id) const = 0;
  // The plaintext of `ciphertext`, which was wrapped under the key `kek_id` names.
  virtual base::Result<std::string> Unwrap(const base::Context& ctx, std::string_view ciphertext,
                                           std::string_view kek_id) const = 0;
  // Encrypts `plaintext` under the primary key.
  virtual base::Result<WrapResult> Wrap(const base::Context& ctx, std::string_view plaintext) const = 0;

  // The KEK id every Wrap uses.
  virtual std::string PrimaryKEKID() const = 0;
};

class Envelope {
 public:
  explicit Envelope(std::shared_ptr<const KeyProvider> provider) : provider_(std::move(provider)) {}

  // "vtrv1:" + KEK id + ":" + ciphertext.
  base::Result<std::string> WrapValue(const base::Context& ctx, std::string_view plaintext) const;
  // True when the text begins with "vtrv1:".
  bool IsWrapped(std::string_view value) const;
  // The KEK id of a wrapped value; empty when the value is not a well-formed wrapped value.
  std::string KEKOf(std::string_view value) const;

  // The plaintext of a wrapped value; CorruptCiphertext() when it is malformed.
  base::Result<std::string> UnwrapValue(const base::Context& ctx, std::string_view value) const;
  // The same secret wrapped again under the primary key.
  base::Result<std::string> RekeyValue(const base::Context& ctx, std::string_view value) const;
  std::string PrimaryKEK() const;

 private:
  std::shared_ptr<const KeyProvider> provider_;
};

// The single error of a malformed wrapped value or ciphertext: "crypto: corrupt ciphertext".
const base::Error& CorruptCiphertext();

// Builds the envelope of a KMS mode: "" or "env" -> NewEnvEnvelope, "gcp" -> NewKMSProvider.
// An empty optional with no error is the env mode without a master key.
base::Result<std::optional<Envelope>> NewEnvelopeFromMode(
    std::string_view mode, std::string_view master_key, std::string_view previous_master_key,
    std::string_view kms_base, std::string_view kms_token, std::string_view kms_key);

// The env-mode envelope; none when master_key is empty. An empty previous key is ignored.
base::Result<std::optional<Envelope>> NewEnvEnvelope(std::string_view master_key,
                                                     std::string_view previous_master_key);

Envelope NewEnvelope(std::shared_ptr<const KeyProvider> provider);

// The local provider: wraps under master_key; opens values wrapped under it or any previous key.
base::Result<std::shared_ptr<const KeyProvider>> NewEnvProvider(std::string_view master_key,
                                                                const std::vector<std::string>& previous_keys);

// Splits a wrapped value into ciphertext and KEK id; CorruptCiphertext() when malformed.
base::Result<WrapResult> splitWrapped(std::string_view value);

}  // namespace crypto
