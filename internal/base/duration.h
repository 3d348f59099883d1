// The duration notation: signed 64-bit nanosecond counts read from and written as text such as
// 300ms, 1m30s, -1.5h or 1h0m0s. Reading and writing round-trip for every value. Pure functions.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// Optional sign, then one or more groups of a decimal number (optional fraction) and a unit
// (ns, us, µs, μs, ms, s, m, h), or the lone "0". Empty on any other text or on overflow.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// 0s; below one second one unit (ns, µs, ms) with a trimmed fraction; otherwise hours, minutes and
// seconds with up to nine fraction digits (1h0m0s, 1m30s, 1.5s); a leading "-" when negative.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace base
