// Writing the JSON documents the command stores: compact objects of text and integer members,
// keys in ascending byte order. Strings escape '"' and '\\'; \b \f \n \r \t; other control
// characters as \u00XX; '<', '>', '&' as \u003c, \u003e, \u0026; U+2028 and U+2029 as \u2028 and
// \u2029; each byte of invalid UTF-8 as \ufffd; everything else as UTF-8. A JsonObject is a plain value
// (no internal locking); AppendJsonString is a pure function.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

namespace base {

void AppendJsonString(std::string& out, std::string_view text);

class JsonObject {
 public:
  JsonObject& Set(std::string key, std::string value);
  JsonObject& Set(std::string key, std::int64_t value);
  // The compact document, no trailing line feed.
  std::string str() const;

 private:
  std::map<std::string, std::variant<std::string, std::int64_t>> members_;  // byte order of keys
};

}  // namespace base
