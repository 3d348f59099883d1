// Wrapped values: splitting and KEKOf never crash on any text and agree with the stored form
// "vtrv1:<KEK id>:<ciphertext>"; the input also goes through a local envelope and back.

#include <memory>
#include <string>

#include "fuzz/fuzz_check.h"
#include "internal/base/context.h"
#include "internal/crypto/envelope.h"

namespace {

constexpr std::string_view kPrefix = "vtrv1:";

std::optional<crypto::Envelope> local;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto env = crypto::NewEnvEnvelope(std::string(32, '\x42'), std::string(32, '\x17'));
  if (!env || !*env) std::abort();
  local = **env;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  const std::string what = fuzz::Show(text);

  const auto parts = crypto::splitWrapped(text);
  if (parts) {
    FUZZ_CHECK(!parts->kek_id.empty() && parts->kek_id.find(':') == std::string::npos, what);
    FUZZ_CHECK(!parts->ciphertext.empty(), what);
    FUZZ_CHECK(std::string(kPrefix) + parts->kek_id + ":" + parts->ciphertext == text, what);
  } else {
    FUZZ_CHECK(parts.error().Is(crypto::CorruptCiphertext()), what);
    FUZZ_CHECK(parts.error().message() == "crypto: corrupt ciphertext", what);
  }

  // KEKOf reads no state of the envelope, so one without a provider serves.
  const crypto::Envelope bare(nullptr);
  FUZZ_CHECK(bare.IsWrapped(text) == text.starts_with(kPrefix), what);
  const std::string kek = bare.KEKOf(text);
  if (!kek.empty()) {
    FUZZ_CHECK(kek.find(':') == std::string::npos, what);
    FUZZ_CHECK(text.starts_with(std::string(kPrefix) + kek + ":"), what);
  }
  FUZZ_CHECK(kek == (parts ? parts->kek_id : std::string()), what);

  // Opening a hostile value fails cleanly; wrapping the input opens back to it.
  const base::Context ctx = base::Context::Background();
  if (const auto opened = local->UnwrapValue(ctx, text)) FUZZ_CHECK(parts.has_value(), what);
  const auto wrapped = local->WrapValue(ctx, text);
  FUZZ_CHECK(wrapped.has_value(), what);
  FUZZ_CHECK(bare.KEKOf(*wrapped) == local->PrimaryKEK(), *wrapped);
  const auto opened = local->UnwrapValue(ctx, *wrapped);
  FUZZ_CHECK(opened.has_value() && *opened == text, what);
  return 0;
}
