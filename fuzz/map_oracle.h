// What the JSON-object settings must decode to, told by nlohmann's document parser: used by the
// catalog and retention targets as an independent reading of the same text. Pure functions.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace fuzz {

// How the document parser judges a text as a JSON-object setting.
template <class V>
struct Judgement {
  bool judged = false;                       // false: the parser cannot tell (see OracleMap)
  std::optional<std::map<std::string, V>> map;  // when judged: the map, or none when refused
};

// The map a JSON object of flat members gives when every member value is accepted by `take`
// (which fills the value and says whether the kind is allowed); none for any other document. Only
// texts without NUL and byte order mark that the parser reads are judged, and only documents that
// name each top-level member once: the parser keeps the last value of a repeated member, while an
// earlier one of the wrong kind still makes the decoding fail.
template <class V, class Take>
Judgement<V> OracleMap(std::string_view text, Take take) {
  if (text.find('\0') != std::string_view::npos || text.starts_with("\xEF\xBB\xBF")) return {};
  std::set<std::string> names;
  bool repeated = false;
  const auto count = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (depth == 1 && event == nlohmann::json::parse_event_t::key) {
      repeated = !names.insert(parsed.get<std::string>()).second || repeated;
    }
    return true;
  };
  const nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end(), count, /*allow_exceptions=*/false);
  if (repeated || doc.is_discarded()) return {};
  Judgement<V> j{true, std::nullopt};
  if (!doc.is_object()) return j;
  std::map<std::string, V> out;
  for (const auto& [k, v] : doc.items()) {
    V value{};
    if (!take(v, value)) return j;
    out.emplace(k, std::move(value));
  }
  j.map = std::move(out);
  return j;
}

inline bool TakeString(const nlohmann::json& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

inline bool TakeInt64(const nlohmann::json& v, std::int64_t& out) {
  if (v.is_null()) return true;
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  return false;
}

// The text of a setting as FromEnv sees it: the part before the first NUL, which the environment
// cannot carry.
inline std::string EnvText(std::string_view text) { return std::string(text.substr(0, text.find('\0'))); }

}  // namespace fuzz
