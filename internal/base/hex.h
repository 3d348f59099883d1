// Lower-case hexadecimal text of bytes (two characters per byte, high nibble first), and the value
// of one hexadecimal digit. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

std::string HexLower(std::string_view bytes);
void AppendHexLower(std::string& out, std::string_view bytes);

// The low 4 * digits bits of `value` as exactly `digits` lower-case hexadecimal digits.
void AppendHexDigits(std::string& out, std::uint32_t value, int digits);

// 0 to 15 for a digit of either case, -1 for any other character.
int HexDigitValue(char c);

// The value of the `digits` hexadecimal digits (at most 15) at s[i]; -1 when they are not all there.
std::int64_t HexValueAt(std::string_view s, std::size_t i, int digits);

}  // namespace base
