#include "internal/config/ipprefix.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

namespace config {
namespace {

// Decimal digits with no sign and no leading zero ("0" itself allowed), at most `max`.
std::optional<int> parseSmallDecimal(std::string_view s, int max) {
  if (s.empty() || s.size() > 3) return std::nullopt;
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  int v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

bool parseIPv4(std::string_view s, std::array<std::uint8_t, 16>& out) {
  for (int i = 0; i < 4; ++i) {
    const std::size_t dot = s.find('.');
    const bool last = i == 3;
    if (last != (dot == std::string_view::npos)) return false;
    const auto octet = parseSmallDecimal(last ? s : s.substr(0, dot), 255);
    if (!octet) return false;
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(*octet);
    if (!last) s.remove_prefix(dot + 1);
  }
  return true;
}

bool parseIPv6(std::string_view s, std::array<std::uint8_t, 16>& out) {
  // inet_pton needs a NUL-terminated text; an embedded NUL or a "%zone" never parses.
  if (s.find('\0') != std::string_view::npos || s.find('%') != std::string_view::npos) return false;
  const std::string text(s);
  return inet_pton(AF_INET6, text.c_str(), out.data()) == 1;
}

}  // namespace

std::optional<IPPrefix> IPPrefix::Parse(std::string_view text) {
  const std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view addr = text.substr(0, slash);
  const std::string_view len = text.substr(slash + 1);

  IPPrefix p;
  if (addr.find(':') == std::string_view::npos) {
    if (!parseIPv4(addr, p.addr_)) return std::nullopt;
    p.v4_ = true;
  } else if (!parseIPv6(addr, p.addr_)) {
    return std::nullopt;
  }
  const auto bits = parseSmallDecimal(len, p.v4_ ? 32 : 128);
  if (!bits) return std::nullopt;
  p.bits_ = *bits;
  return p;
}

bool IPPrefix::samePrefix(const IPPrefix& other, int n) const {
  if (v4_ != other.v4_) return false;
  const auto whole = static_cast<std::size_t>(n / 8);
  if (!std::equal(addr_.begin(), addr_.begin() + static_cast<std::ptrdiff_t>(whole), other.addr_.begin())) {
    return false;
  }
  const int rest = n % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (addr_[whole] & mask) == (other.addr_[whole] & mask);
}

bool IPPrefix::IsCanonical() const {
  const int total = v4_ ? 32 : 128;
  for (int bit = bits_; bit < total; ++bit) {
    if (addr_[static_cast<std::size_t>(bit / 8)] & (0x80 >> (bit % 8))) return false;
  }
  return true;
}

bool IPPrefix::IsPrivate() const {
  if (!v4_) return false;
  return addr_[0] == 10 || (addr_[0] == 172 && (addr_[1] & 0xf0) == 16) ||
         (addr_[0] == 192 && addr_[1] == 168);
}

bool IPPrefix::Contains(const IPPrefix& other) const { return samePrefix(other, bits_); }

bool IPPrefix::Overlaps(const IPPrefix& other) const {
  return samePrefix(other, std::min(bits_, other.bits_));
}

}  // namespace config
