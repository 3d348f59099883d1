#include "internal/crypto/text_record.h"

#include <cstddef>
#include <optional>

#include <nlohmann/json.hpp>

namespace crypto {
namespace {

// Nesting deeper than this fails rather than being followed.
constexpr std::size_t kMaxDepth = 10000;

bool EqualsIgnoringASCIICase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Captures the matching member of the top-level object; remembers the first type mismatch but keeps
// parsing, because a syntax error anywhere in the text takes precedence over it.
class RecordHandler final : public nlohmann::json_sax<nlohmann::json> {
 public:
  RecordHandler(std::string_view body, textRecord& record) : body_(body), record_(record) {}

  bool null() override { return Scalar("null"); }
  bool boolean(bool) override { return Scalar("bool"); }
  bool number_integer(number_integer_t) override { return Scalar("number"); }
  bool number_unsigned(number_unsigned_t) override { return Scalar("number"); }
  bool number_float(number_float_t, const string_t&) override { return Scalar("number"); }
  bool binary(binary_t&) override { return Scalar("binary"); }
  bool string(string_t& s) override {
    if (InMatchedMember()) {
      pending_match_ = false;
      value_ = std::move(s);
      return true;
    }
    return Scalar("string");
  }

  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      top_is_object_ = true;
    } else {
      Container("object");
    }
    return Enter();
  }
  bool end_object() override { return Leave(); }
  bool start_array(std::size_t) override {
    Container("array");
    return Enter();
  }
  bool end_array() override { return Leave(); }

  bool key(string_t& k) override {
    if (depth_ == 1 && top_is_object_) pending_match_ = EqualsIgnoringASCIICase(k, record_.member);
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) override {
    syntax_error_ = SyntaxMessage(position, last_token, ex.what());
    return false;
  }

  // The outcome once parsing has ended; `parsed` is what sax_parse returned.
  base::Status Finish(bool parsed) {
    if (!parsed) {
      if (!syntax_error_) syntax_error_ = "unexpected end of JSON input";
      return base::Fail(*syntax_error_);
    }
    if (type_error_) return base::Fail(*type_error_);
    if (value_) record_.value = std::move(*value_);
    return {};
  }

 private:
  bool InMatchedMember() const { return depth_ == 1 && top_is_object_ && pending_match_; }

  bool Scalar(std::string_view kind) {
    if (depth_ == 0) {
      complete_ = true;
      if (kind != "null") TypeError("json: cannot unmarshal " + std::string(kind) + " into the response record");
    } else if (InMatchedMember()) {
      pending_match_ = false;
      if (kind != "null") TypeMismatchInMember(kind);
    }
    return true;
  }

  void Container(std::string_view kind) {
    if (depth_ == 0) {
      TypeError("json: cannot unmarshal " + std::string(kind) + " into the response record");
    } else if (InMatchedMember()) {
      pending_match_ = false;
      TypeMismatchInMember(kind);
    }
  }

  void TypeMismatchInMember(std::string_view kind) {
    TypeError("json: cannot unmarshal " + std::string(kind) + " into field " + std::string(record_.member) +
              " of type string");
  }

  void TypeError(std::string message) {
    if (!type_error_) type_error_ = std::move(message);
  }

  bool Enter() {
    if (++depth_ > kMaxDepth) {
      syntax_error_ = "json: exceeded max depth";
      return false;
    }
    return true;
  }
  bool Leave() {
    if (--depth_ == 0) complete_ = true;
    return true;
  }

  // A parse error in the decoder's own words, without echoing the token text it stopped at (which
  // may be long); the offset says where.
  std::string SyntaxMessage(std::size_t position, const std::string& last_token, std::string what) const {
    // The lexer counts the end of input as one more character read. Once the top-level value is
    // complete, anything that follows is a syntax error, even when it is cut short.
    if (!complete_ && (position > body_.size() || what.find("unexpected end of input") != std::string::npos)) {
      return "unexpected end of JSON input";
    }
    if (const auto colon = what.find(": "); what.starts_with("[json.exception.") && colon != std::string::npos) {
      what.erase(0, colon + 2);
    }
    if (const auto last = what.find("; last read: '" + last_token + "'"); last != std::string::npos) {
      what.erase(last, 14 + last_token.size() + 1);
    }
    return "json: syntax error at offset " + std::to_string(position) + ": " + what;
  }

  std::string_view body_;
  textRecord& record_;
  std::size_t depth_ = 0;
  bool top_is_object_ = false;
  bool pending_match_ = false;
  bool complete_ = false;  // the top-level value has been read
  std::optional<std::string> value_;
  std::optional<std::string> type_error_;
  std::optional<std::string> syntax_error_;
};

}  // namespace

base::Status decodeTextRecord(std::string_view body, textRecord& record) {
  // nlohmann skips a leading byte order mark; JSON proper does not allow one.
  if (body.starts_with("\xEF\xBB\xBF")) return base::Fail("json: syntax error at offset 0: byte order mark");
  RecordHandler handler(body, record);
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(body.begin(), body.end(), &handler, nlohmann::json::input_format_t::json,
                                       /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return base::Fail(std::string("json: ") + e.what());
  }
  return handler.Finish(parsed);
}

}  // namespace crypto
