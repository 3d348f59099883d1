#include "internal/config/json_maps.h"

#include <limits>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/base/hex.h"
#include "internal/base/utf8.h"

namespace config::detail {
namespace {

using nlohmann::json;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Each byte that does not start a well-formed UTF-8 sequence becomes one U+FFFD, as Go's decoder
// does inside strings. Outside strings the replacement is still a syntax error, so nothing that
// was malformed becomes well-formed.
std::string repairUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    if (const std::size_t n = base::Utf8SequenceAt(s, i); n > 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      ++i;
    }
  }
  return out;
}

// The value of a \uXXXX escape starting at s[i] (the backslash), or -1.
int escapeAt(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  return static_cast<int>(base::HexValueAt(s, i + 2, 4));
}

bool isHigh(int v) { return v >= 0xD800 && v <= 0xDBFF; }
bool isLow(int v) { return v >= 0xDC00 && v <= 0xDFFF; }

// Go decodes a \u escape of a surrogate that is not half of a valid pair as U+FFFD; nlohmann
// refuses it. Rewrite such escapes inside strings to \ufffd. String boundaries are tracked the way
// the JSON lexer finds them, so this never changes whether a document is well-formed.
std::string replaceLoneSurrogates(std::string s) {
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\' || i + 1 >= s.size()) continue;
    const int v = escapeAt(s, i);
    if (v < 0) {
      ++i;  // some other escape: skip the escaped character
      continue;
    }
    if (isHigh(v) && isLow(escapeAt(s, i + 6))) {
      i += 11;  // a valid pair stays as written
    } else if (isHigh(v) || isLow(v)) {
      s.replace(i, 6, "\\ufffd");
      i += 5;
    } else {
      i += 5;
    }
  }
  return s;
}

// Accepts only the JSON null or one object whose members are scalars of the kind V takes; aborts
// at the first nested array or object, so nesting depth costs nothing.
template <class V>
class FlatObjectReader final : public nlohmann::json_sax<json> {
 public:
  bool null() override {
    if (depth_ == 0) {
      top_null_ = true;
      return true;
    }
    return put(V{});
  }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t v) override {
    if constexpr (std::is_same_v<V, std::int64_t>) return put(v);
    return false;
  }
  bool number_unsigned(number_unsigned_t v) override {
    if constexpr (std::is_same_v<V, std::int64_t>) {
      if (v > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) return false;
      return put(static_cast<std::int64_t>(v));
    }
    return false;
  }
  // Go refuses 1.0, 1e2 and the like for an int64, and numbers of any form for a string.
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool string(string_t& v) override {
    if constexpr (std::is_same_v<V, std::string>) return put(std::move(v));
    return false;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (depth_ != 0) return false;
    depth_ = 1;
    return true;
  }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    depth_ = 0;
    return true;
  }
  bool start_array(std::size_t) override { return false; }
  bool end_array() override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  bool top_null() const { return top_null_; }
  std::map<std::string, V>& members() { return members_; }

 private:
  bool put(V v) {
    if (depth_ != 1) return false;
    members_.insert_or_assign(key_, std::move(v));
    return true;
  }

  int depth_ = 0;
  bool top_null_ = false;
  std::string key_;
  std::map<std::string, V> members_;
};

template <class V>
std::optional<std::map<std::string, V>> decodeFlatObject(std::string_view text) {
  // nlohmann skips a leading byte order mark; Go's decoder treats it as an invalid character.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // nlohmann takes a NUL byte for the end of the input; to Go it is an invalid character anywhere.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  try {
    const std::string input = replaceLoneSurrogates(repairUtf8(text));
    FlatObjectReader<V> reader;
    if (!json::sax_parse(input.begin(), input.end(), &reader, json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false)) {
      return std::nullopt;
    }
    if (reader.top_null()) return std::nullopt;
    return std::move(reader.members());
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::map<std::string, std::string>> decodeStringMap(std::string_view text) {
  return decodeFlatObject<std::string>(text);
}

std::optional<std::map<std::string, std::int64_t>> decodeIntMap(std::string_view text) {
  return decodeFlatObject<std::int64_t>(text);
}

}  // namespace config::detail
