// Base64 with and without padding: decoding never fails badly, what decodes re-encodes to the
// input (CR and LF removed) up to the ignored trailing bits, and every byte string round-trips.

#include <string>

#include "fuzz/fuzz_check.h"
#include "internal/base/base64.h"

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string WithoutLineBreaks(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

// `text` (line breaks removed) against the canonical encoding of what it decoded to: equal, except
// that the last character of the data may differ in the bits that the decoder ignores.
void CheckAgainstCanonical(const std::string& text, const std::string& canonical) {
  FUZZ_CHECK(text.size() == canonical.size(), fuzz::Show(text) + " vs " + canonical);
  std::size_t last = text.find_last_not_of('=');
  if (last == std::string::npos) {
    FUZZ_CHECK(text.empty(), fuzz::Show(text));
    return;
  }
  FUZZ_CHECK(text.compare(0, last, canonical, 0, last) == 0, fuzz::Show(text) + " vs " + canonical);
  FUZZ_CHECK(text.substr(last + 1) == canonical.substr(last + 1), fuzz::Show(text) + " vs " + canonical);
  const std::size_t in_group = last % 4;  // 1: one byte in the last group, 2: two bytes, 3: full group
  const std::size_t ignored_bits = in_group == 1 ? 4 : in_group == 2 ? 2 : 0;
  const std::size_t a = kAlphabet.find(text[last]);
  const std::size_t b = kAlphabet.find(canonical[last]);
  FUZZ_CHECK(a != std::string_view::npos && b != std::string_view::npos, fuzz::Show(text));
  FUZZ_CHECK(a >> ignored_bits == b >> ignored_bits, fuzz::Show(text) + " vs " + canonical);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view input = fuzz::AsText(data, size);
  const std::string stripped = WithoutLineBreaks(input);

  if (const auto decoded = base::Base64Decode(input)) {
    FUZZ_CHECK(stripped.size() % 4 == 0, fuzz::Show(input));
    CheckAgainstCanonical(stripped, base::Base64Encode(*decoded));
  }
  if (const auto decoded = base::Base64DecodeUnpadded(input)) {
    FUZZ_CHECK(stripped.find('=') == std::string::npos, fuzz::Show(input));
    CheckAgainstCanonical(stripped, base::Base64EncodeUnpadded(*decoded));
  }

  const std::string padded = base::Base64Encode(input);
  FUZZ_CHECK(padded.size() == 4 * ((size + 2) / 3), fuzz::Show(input));
  const auto back = base::Base64Decode(padded);
  FUZZ_CHECK(back.has_value() && *back == input, fuzz::Show(input));
  const std::string unpadded = base::Base64EncodeUnpadded(input);
  FUZZ_CHECK(padded.starts_with(unpadded) && padded.find_first_not_of('=', unpadded.size()) == std::string::npos,
             fuzz::Show(input));
  const auto back_unpadded = base::Base64DecodeUnpadded(unpadded);
  FUZZ_CHECK(back_unpadded.has_value() && *back_unpadded == input, fuzz::Show(input));
  // The unpadded form is not valid padded text unless it needed no padding.
  FUZZ_CHECK(base::Base64Decode(unpadded).has_value() == (unpadded.size() == padded.size()), fuzz::Show(input));
  return 0;
}
