/*
 * Writes compact JSON in a single pass. JsonObject::str walks an ordered map, so the same members
 * give the same bytes whatever the order of the Set calls, and it sends keys and text values
 * through AppendJsonString. Invalid UTF-8 is replaced rather than reported, so those bytes cannot
 * be recovered from the document.
 */
#include "internal/base/json.h"

#include <charconv>

#include "internal/base/hex.h"
#include "internal/base/utf8.h"

namespace base {

void AppendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++i;
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (b < 0x20) {
            out += "\\u00";
            AppendHexDigits(out, b, 2);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      continue;
    }
    const std::size_t n = Utf8SequenceAt(text, i);
    if (n == 0) {
      // One replacement character per byte that does not start a valid sequence.
      out += "\\ufffd";
      ++i;
      continue;
    }
    const std::string_view seq = text.substr(i, n);
    // U+2028 and U+2029 end lines in JavaScript, so they are escaped.
    if (seq == "\u2028") {
      out += "\\u2028";
    } else if (seq == "\u2029") {
      out += "\\u2029";
    } else {
      out.append(seq);
    }
    i += n;
  }
  out.push_back('"');
}

JsonObject& JsonObject::Set(std::string key, std::string value) {
  // A repeated key takes the new value, even one of the other type, so no key appears twice.
  members_.insert_or_assign(std::move(key), std::move(value));
  return *this;
}

JsonObject& JsonObject::Set(std::string key, std::int64_t value) {
  members_.insert_or_assign(std::move(key), value);
  return *this;
}

std::string JsonObject::str() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : members_) {
    if (!first) out.push_back(',');
    first = false;
    AppendJsonString(out, key);
    out.push_back(':');
    if (const auto* s = std::get_if<std::string>(&value)) {
      AppendJsonString(out, *s);
    } else {
      // The longest value, -9223372036854775808, takes 20 characters. to_chars writes no
      // terminating NUL, so res.ptr marks the end.
      char buf[24];
      const auto res = std::to_chars(buf, buf + sizeof buf, std::get<std::int64_t>(value));
      out.append(buf, res.ptr);
    }
  }
  out.push_back('}');
  return out;
}

}  // namespace base
