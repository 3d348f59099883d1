// Lower-case hexadecimal text of bytes (two characters per byte, high nibble first), and the value
// of one hexadecimal digit. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string HexLower(std::string_view bytes);
void AppendHexLower(std::string& out, std::string_view bytes);

// 0 to 15 for a digit of either case, -1 for any other character.
int HexDigitValue(char c);

}  // namespace base
