/*
 * Writes and reads hex digits by arithmetic on nibbles, without state; reading reports failure as
 * -1.
 */
#include "internal/base/hex.h"

namespace base {

namespace {
constexpr char kDigits[] = "0123456789abcdef";
}  // namespace

void AppendHexDigits(std::string& out, std::uint32_t value, int digits) {
  // Highest nibble first: with digits 4 the shift runs 12, 8, 4, 0, so 0xad gives 00ad. Above 8
  // digits the shift would reach past the 32-bit value.
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(kDigits[(value >> shift) & 0xf]);
}

void AppendHexLower(std::string& out, std::string_view bytes) {
  for (const unsigned char b : bytes) AppendHexDigits(out, b, 2);
}

std::string HexLower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  AppendHexLower(out, bytes);
  return out;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::int64_t HexValueAt(std::string_view s, std::size_t i, int digits) {
  // Testing i first keeps the unsigned subtraction from wrapping.
  if (i > s.size() || s.size() - i < static_cast<std::size_t>(digits)) return -1;
  std::int64_t v = 0;
  for (int k = 0; k < digits; ++k) {
    const int h = HexDigitValue(s[i + static_cast<std::size_t>(k)]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

}  // namespace base
