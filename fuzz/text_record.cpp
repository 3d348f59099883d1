// The key service's answer decoding: no crash on any text or nesting depth, and wherever nlohmann's
// document parser reads the text, the outcome it implies (value taken, left alone, or refused).

#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.h"
#include "internal/crypto/text_record.h"

namespace {

constexpr std::string_view kUnset = "\x01unset";

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view body = fuzz::AsText(data, size);
  const std::string what = fuzz::Show(body);
  crypto::textRecord record{"ciphertext", std::string(kUnset)};
  const base::Status st = crypto::decodeTextRecord(body, record);
  if (!st) {
    FUZZ_CHECK(!st.error().message().empty(), what);
    FUZZ_CHECK(record.value == kUnset, what);  // a failed decoding leaves the record alone
  }

  if (body.starts_with("\xEF\xBB\xBF") || body.find('\0') != std::string_view::npos) return 0;
  // The document keeps one member per name, the last; the decoder must also see earlier ones (an
  // earlier member of the wrong kind is still an error), so the members are counted while parsing.
  int matches = 0;
  const auto count = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (depth == 1 && event == nlohmann::json::parse_event_t::key &&
        EqualFoldASCII(parsed.get<std::string>(), "ciphertext")) {
      ++matches;
    }
    return true;
  };
  const nlohmann::json doc = nlohmann::json::parse(body.begin(), body.end(), count, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    FUZZ_CHECK(!st, what);
    return 0;
  }
  if (!st && st.error().message() == "json: exceeded max depth") return 0;
  if (doc.is_null()) {
    FUZZ_CHECK(st && record.value == kUnset, what);
    return 0;
  }
  if (!doc.is_object()) {
    FUZZ_CHECK(!st, what);
    return 0;
  }
  if (matches > 1) return 0;
  const nlohmann::json* member = nullptr;
  for (const auto& [k, v] : doc.items()) {
    if (EqualFoldASCII(k, "ciphertext")) member = &v;
  }
  if (member == nullptr || member->is_null()) {
    FUZZ_CHECK(st && record.value == kUnset, what);
  } else if (member->is_string()) {
    FUZZ_CHECK(st && record.value == member->get<std::string>(), what);
  } else {
    FUZZ_CHECK(!st, what);
  }
  return 0;
}
