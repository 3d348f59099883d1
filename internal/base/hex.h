// Lower-case hexadecimal text of bytes: two characters per byte, high nibble first.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string HexLower(std::string_view bytes);
void AppendHexLower(std::string& out, std::string_view bytes);

}  // namespace base
