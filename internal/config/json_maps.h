// Decoding of the JSON-object settings (version catalogs, the subnet map, the retention map) with
// the acceptance rules of Go's encoding/json Unmarshal into map[string]string and
// map[string]int64. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace config::detail {

// The members of a JSON object whose values are strings (a null member reads as ""). Empty when
// the text is not exactly one JSON value, is the JSON null, is not an object, or has a member of
// any other kind. A key given twice keeps its last value; invalid UTF-8 becomes U+FFFD.
std::optional<std::map<std::string, std::string>> decodeStringMap(std::string_view text);

// The same for members that are integers within the signed 64-bit range, written without fraction
// or exponent (a null member reads as 0).
std::optional<std::map<std::string, std::int64_t>> decodeIntMap(std::string_view text);

}  // namespace config::detail
