// Decoding of a key-service answer into a record of one text field, with the rules of a strict
// JSON decoder for such a record. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace crypto {

// `value` is filled from the member whose name equals `member` without regard to ASCII letter case,
// the last such member winning; a null member leaves `value` unchanged; other members are ignored
// whatever their type. The whole text must be one JSON value (white space around it allowed), and
// that value an object or null.
struct textRecord {
  std::string_view member;
  std::string value;
};

base::Status decodeTextRecord(std::string_view body, textRecord& record);

}  // namespace crypto
