#include "internal/base/duration.h"

#include <array>
#include <cstdint>

namespace base {
namespace {

constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // magnitude of the most negative count

struct Unit {
  std::string_view name;
  std::uint64_t ns;
};
constexpr std::array<Unit, 8> kUnits{{
    {"ns", 1},
    {"us", 1'000},
    {"\u00b5s", 1'000},  // micro sign
    {"\u03bcs", 1'000},  // Greek small letter mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
}};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Leading digits as an integer; empty when the value exceeds 2^63.
std::optional<std::uint64_t> LeadingInt(std::string_view& s) {
  std::uint64_t x = 0;
  std::size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (x > kLimit / 10) return std::nullopt;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kLimit) return std::nullopt;
  }
  s.remove_prefix(i);
  return x;
}

// Leading fraction digits: the digits kept as an integer and 10^(digits kept). Digits past what an
// integer can hold are consumed but dropped.
std::uint64_t LeadingFraction(std::string_view& s, double& scale) {
  std::uint64_t x = 0;
  scale = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    const std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
  return x;
}

// Appends the decimal digits of v.
void AppendInt(std::string& out, std::uint64_t v) {
  char buf[20];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out.push_back(buf[--n]);
}

// Appends v's integer part in units of 10^prec, and its fraction without trailing zeros.
void AppendScaled(std::string& out, std::uint64_t v, int prec) {
  std::uint64_t div = 1;
  for (int i = 0; i < prec; ++i) div *= 10;
  AppendInt(out, v / div);
  std::uint64_t frac = v % div;
  if (frac == 0) return;
  int digits = prec;
  while (frac % 10 == 0) {
    frac /= 10;
    --digits;
  }
  out.push_back('.');
  std::string tail;
  AppendInt(tail, frac);
  out.append(static_cast<std::size_t>(digits) - tail.size(), '0');
  out += tail;
}

}  // namespace

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return std::nullopt;

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return std::nullopt;
    const std::size_t before = s.size();
    std::optional<std::uint64_t> v = LeadingInt(s);
    if (!v) return std::nullopt;
    const bool pre = s.size() != before;

    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const std::size_t at = s.size();
      f = LeadingFraction(s, scale);
      post = s.size() != at;
    }
    if (!pre && !post) return std::nullopt;  // "." without digits on either side

    std::size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) return std::nullopt;
    const std::string_view name = s.substr(0, i);
    s.remove_prefix(i);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == name) unit = &u;
    }
    if (unit == nullptr) return std::nullopt;

    if (*v > kLimit / unit->ns) return std::nullopt;
    std::uint64_t group = *v * unit->ns;
    if (f > 0) {
      // The fraction goes through double like the common reference reader does, so that digits
      // beyond nanosecond precision are cut the same way; it stays below 3.6e12 (one hour).
      group += static_cast<std::uint64_t>(static_cast<double>(f) *
                                          (static_cast<double>(unit->ns) / scale));
      if (group > kLimit) return std::nullopt;
    }
    total += group;
    if (total > kLimit) return std::nullopt;
  }
  if (neg) {
    // -2^63 is the one magnitude that fits only when negative.
    return std::chrono::nanoseconds{static_cast<std::int64_t>(0 - total)};
  }
  if (total > kLimit - 1) return std::nullopt;
  return std::chrono::nanoseconds{static_cast<std::int64_t>(total)};
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const std::int64_t count = d.count();
  const bool neg = count < 0;
  // Magnitude in unsigned arithmetic, which also covers the most negative count.
  std::uint64_t u = static_cast<std::uint64_t>(count);
  if (neg) u = 0 - u;

  std::string out;
  if (neg) out.push_back('-');
  if (u == 0) return "0s";
  if (u < 1'000'000'000) {
    if (u < 1'000) {
      AppendInt(out, u);
      out += "ns";
    } else if (u < 1'000'000) {
      AppendScaled(out, u, 3);
      out += "\u00b5s";
    } else {
      AppendScaled(out, u, 6);
      out += "ms";
    }
    return out;
  }
  const std::uint64_t secs = u / 1'000'000'000;
  const std::uint64_t hours = secs / 3600;
  const std::uint64_t minutes = secs / 60 % 60;
  if (hours > 0) {
    AppendInt(out, hours);
    out.push_back('h');
  }
  if (secs >= 60) {
    AppendInt(out, minutes);
    out.push_back('m');
  }
  AppendScaled(out, u % 60'000'000'000, 9);
  out.push_back('s');
  return out;
}

}  // namespace base
