// Strict UTF-8 decoding of one sequence at a time: overlong forms, surrogates and values above
// U+10FFFF are not valid. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace base {

// The length in bytes (1 to 4) of the valid UTF-8 sequence starting at s[i], or 0 when the bytes
// there do not start one; on success `code_point`, when given, receives its value. i < s.size().
std::size_t Utf8SequenceAt(std::string_view s, std::size_t i, std::int32_t* code_point = nullptr);

}  // namespace base
