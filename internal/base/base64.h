// Standard base64 (RFC 4648 section 4, alphabet A-Z a-z 0-9 + /), with and without "=" padding.
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

std::string Base64Encode(std::string_view bytes);          // padded
std::string Base64EncodeUnpadded(std::string_view bytes);  // no "="

// Padded decoding: padding to a multiple of four characters is required; carriage returns and line
// feeds are skipped anywhere; any other character outside the alphabet, misplaced padding, or
// text after the padding make it fail. Non-zero bits left over in the last character are ignored,
// as common decoders do. Empty text decodes to no bytes.
std::optional<std::string> Base64Decode(std::string_view text);

// The same for text written without padding: no "=" allowed, and a last group of one character
// fails.
std::optional<std::string> Base64DecodeUnpadded(std::string_view text);

}  // namespace base
