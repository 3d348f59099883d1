#include "internal/base/uuid.h"

#include "internal/base/hex.h"
#include "internal/base/random.h"

namespace base {

Uuid Uuid::NewRandom() {
  Uuid u;
  RandomBytes(u.bytes.data(), u.bytes.size());
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40);  // version 4
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return u;
}

std::optional<Uuid> Uuid::Parse(std::string_view text) {
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') text = text.substr(1, text.size() - 2);
  const bool hyphenated = text.size() == 36;
  if (!hyphenated && text.size() != 32) return std::nullopt;
  Uuid u;
  std::size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (text[pos] != '-') return std::nullopt;
      ++pos;
    }
    const int hi = HexDigitValue(text[pos]);
    const int lo = HexDigitValue(text[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return u;
}

std::string Uuid::str() const {
  const std::string_view b(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::string out;
  out.reserve(36);
  AppendHexLower(out, b.substr(0, 4));
  out.push_back('-');
  AppendHexLower(out, b.substr(4, 2));
  out.push_back('-');
  AppendHexLower(out, b.substr(6, 2));
  out.push_back('-');
  AppendHexLower(out, b.substr(8, 2));
  out.push_back('-');
  AppendHexLower(out, b.substr(10, 6));
  return out;
}

}  // namespace base
