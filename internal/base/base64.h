// Standard base64 (RFC 4648 section 4, alphabet A-Z a-z 0-9 + /), with and without "=" padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

std::string Base64Encode(std::string_view bytes);          // padded
std::string Base64EncodeUnpadded(std::string_view bytes);  // no "="

// Padded decoding: padding to a multiple of four characters is required; carriage returns and line
// feeds are skipped anywhere; any other character outside the alphabet, misplaced padding, or
// non-zero trailing bits make it fail.
std::optional<std::string> Base64Decode(std::string_view text);

// The same for text written without padding (no "=" allowed).
std::optional<std::string> Base64DecodeUnpadded(std::string_view text);

}  // namespace base
