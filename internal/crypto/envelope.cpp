/*
 * Turns secrets into self-describing text and back, leaving the cryptography to a key provider.
 * Wrapping joins a fixed prefix, the key id and the provider's ciphertext; unwrapping splits the
 * text again and hands the id to the provider, which picks the key by it. Rekeying splits, lets
 * the provider re-encrypt and joins the result with the id that comes back. The factories at the
 * end choose the provider from a mode string.
 */
#include "internal/crypto/envelope.h"

#include <openssl/crypto.h>

#include "internal/base/quote.h"
#include "internal/crypto/kms.h"

namespace crypto {
namespace {

constexpr std::string_view kPrefix = "vtrv1:";

// The id must not contain a colon, since splitWrapped cuts at the first one after the prefix; the
// ciphertext may.
std::string Join(const WrapResult& w) {
  std::string out;
  out.reserve(kPrefix.size() + w.kek_id.size() + 1 + w.ciphertext.size());
  out += kPrefix;
  out += w.kek_id;
  out += ':';
  out += w.ciphertext;
  return out;
}

base::Error NoProvider() { return base::Error("crypto: envelope has no key provider"); }

}  // namespace

const base::Error& CorruptCiphertext() {
  static const base::Error sentinel("crypto: corrupt ciphertext");
  return sentinel;
}

base::Result<WrapResult> splitWrapped(std::string_view value) {
  if (!value.starts_with(kPrefix)) return base::Fail(CorruptCiphertext());
  const std::string_view rest = value.substr(kPrefix.size());
  const auto colon = rest.find(':');
  // Both parts must be non-empty. "vtrv1:ab:xy" splits into id "ab" and ciphertext "xy", while
  // "vtrv1::xy", "vtrv1:ab:" and "vtrv1:ab" are corrupt.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == rest.size()) {
    return base::Fail(CorruptCiphertext());
  }
  return WrapResult{std::string(rest.substr(colon + 1)), std::string(rest.substr(0, colon))};
}

base::Result<std::string> Envelope::WrapValue(const base::Context& ctx, std::string_view plaintext) const {
  if (!provider_) return base::Fail(NoProvider());
  auto wrapped = provider_->Wrap(ctx, plaintext);
  if (!wrapped) return base::Fail(wrapped.error());
  return Join(*wrapped);
}

// Looks at the prefix alone, so "vtrv1:ab" counts as wrapped even though KEKOf returns an empty id
// for it and UnwrapValue fails.
bool Envelope::IsWrapped(std::string_view value) const { return value.starts_with(kPrefix); }

std::string Envelope::KEKOf(std::string_view value) const {
  if (!IsWrapped(value)) return std::string();
  auto parts = splitWrapped(value);
  if (!parts) return std::string();
  return std::move(parts->kek_id);
}

base::Result<std::string> Envelope::UnwrapValue(const base::Context& ctx, std::string_view value) const {
  if (!provider_) return base::Fail(NoProvider());
  auto parts = splitWrapped(value);
  if (!parts) return base::Fail(parts.error());
  return provider_->Unwrap(ctx, parts->ciphertext, parts->kek_id);
}

base::Result<std::string> Envelope::RekeyValue(const base::Context& ctx, std::string_view value) const {
  if (!provider_) return base::Fail(NoProvider());
  auto parts = splitWrapped(value);
  if (!parts) return base::Fail(parts.error());
  auto wrapped = provider_->Rekey(ctx, parts->ciphertext, parts->kek_id);
  // On failure the caller gets the error and still holds the old value, which was not touched.
  if (!wrapped) return base::Fail(wrapped.error());
  return Join(*wrapped);
}

std::string Envelope::PrimaryKEK() const { return provider_ ? provider_->PrimaryKEKID() : std::string(); }

Envelope NewEnvelope(std::shared_ptr<const KeyProvider> provider) { return Envelope(std::move(provider)); }

base::Result<std::optional<Envelope>> NewEnvEnvelope(std::string_view master_key,
                                                     std::string_view previous_master_key) {
  // No key is not an error: the result is a success holding an empty optional, so callers must
  // test both levels.
  if (master_key.empty()) return std::optional<Envelope>();
  std::vector<std::string> previous;
  if (!previous_master_key.empty()) previous.emplace_back(previous_master_key);
  auto provider = NewEnvProvider(master_key, previous);
  // The provider has made its own copy by now. The wipe comes before the error check so that it
  // also happens when the provider was refused.
  if (!previous.empty()) OPENSSL_cleanse(previous.front().data(), previous.front().size());
  if (!provider) return base::Fail(provider.error());
  return std::optional<Envelope>(NewEnvelope(std::move(*provider)));
}

base::Result<std::optional<Envelope>> NewEnvelopeFromMode(
    std::string_view mode, std::string_view master_key, std::string_view previous_master_key,
    std::string_view kms_base, std::string_view kms_token, std::string_view kms_key) {
  // The KMS arguments are ignored in this mode, and the master keys in the gcp mode.
  if (mode.empty() || mode == "env") return NewEnvEnvelope(master_key, previous_master_key);
  // This mode gives an envelope or an error, never an empty optional. The comparison is
  // case-sensitive, so "GCP" ends in the error below.
  if (mode == "gcp") {
    auto provider = NewKMSProvider(kms_base, kms_token, kms_key);
    if (!provider) return base::Fail(provider.error());
    return std::optional<Envelope>(NewEnvelope(std::move(*provider)));
  }
  return base::Fail("crypto: unknown kms mode " + base::Quote(mode));
}

}  // namespace crypto
