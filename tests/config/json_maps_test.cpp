#include "internal/config/json_maps.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace config_test {
namespace {

using config::detail::decodeIntMap;
using config::detail::decodeStringMap;
using StringMap = std::map<std::string, std::string>;
using IntMap = std::map<std::string, std::int64_t>;

const std::string kFFFD = "\xEF\xBF\xBD";

TEST(DecodeStringMapTest, AcceptsWhatGoAccepts) {
  const struct {
    std::string text;
    std::optional<StringMap> want;
  } cases[] = {
      {R"({"a":"x"})", StringMap{{"a", "x"}}},
      {"{}", StringMap{}},
      {" \t\r\n{ \"a\" : \"x\" }\n ", StringMap{{"a", "x"}}},
      {R"({"a":null})", StringMap{{"a", ""}}},
      {R"({"a":"1","b":"2","a":"3"})", StringMap{{"a", "3"}, {"b", "2"}}},
      {R"({"":""})", StringMap{{"", ""}}},
      {R"({"a":"\u00e9\/\"\\\b\f\n\r\t"})", StringMap{{"a", "\xC3\xA9/\"\\\b\f\n\r\t"}}},
      {"{\"a\":\"\x7f\"}", StringMap{{"a", "\x7f"}}},
      // Invalid UTF-8 inside strings becomes U+FFFD, one per offending byte.
      {"{\"a\":\"\xff\"}", StringMap{{"a", kFFFD}}},
      {"{\"\xfe\":\"v\"}", StringMap{{kFFFD, "v"}}},
      {"{\"a\":\"\xC0\x80\"}", StringMap{{"a", kFFFD + kFFFD}}},
      {"{\"a\":\"\xED\xA0\x80\"}", StringMap{{"a", kFFFD + kFFFD + kFFFD}}},
      {"{\"a\":\"\xE2\x82\"}", StringMap{{"a", kFFFD + kFFFD}}},
      {"{\"a\":\"\xF4\x90\x80\x80\"}", StringMap{{"a", kFFFD + kFFFD + kFFFD + kFFFD}}},
      {"{\"a\":\"\xF0\x9F\x98\x80\"}", StringMap{{"a", "\xF0\x9F\x98\x80"}}},
      // Surrogate escapes that are not half of a pair become U+FFFD as well.
      {R"({"a":"\ud83d\ude00"})", StringMap{{"a", "\xF0\x9F\x98\x80"}}},
      {R"({"a":"\ud800"})", StringMap{{"a", kFFFD}}},
      {R"({"a":"\uDC00x"})", StringMap{{"a", kFFFD + "x"}}},
      {R"({"a":"\ud800\ud83d\ude00"})", StringMap{{"a", kFFFD + "\xF0\x9F\x98\x80"}}},
      {R"({"a":"\ude00\ud83d"})", StringMap{{"a", kFFFD + kFFFD}}},
      {R"({"a":"\"\ud800"})", StringMap{{"a", "\"" + kFFFD}}},
      {R"({"a":"\\ud800"})", StringMap{{"a", "\\ud800"}}},
      {R"({"\ud800":"v"})", StringMap{{kFFFD, "v"}}},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(decodeStringMap(tc.text), tc.want) << tc.text;
  }
}

TEST(DecodeStringMapTest, RefusesWhatGoRefuses) {
  const std::string cases[] = {
      "", " ", "null", " null ", "[]", R"(["a"])", R"("a")", "1", "true",
      R"({"a":1})", R"({"a":true})", R"({"a":[]})", R"({"a":{}})", R"({"a":"x","b":1.5})",
      R"({"a":"x"}x)", R"({"a":"x"}{})", R"({"a":"x"},)", R"({"a":"x"} null)",
      R"({"a":"x",})", R"({'a':'x'})", R"({a:"x"})", R"({"a" "x"})", R"({"a":"x")",
      R"({"a":"x"}//c)", R"(/*c*/{"a":"x"})", R"({"a":"x"#})",
      "\xEF\xBB\xBF{}",                 // byte order mark
      "{\"a\":\"x\"}\xff",              // invalid UTF-8 outside strings
      "\xff{}",
      "{\"a\":\"tab\there\"}",          // raw control character in a string
      "{\"a\":\"x\ny\"}",
      R"({"a":"\x41"})", R"({"a":"\u12"})", R"({"a":"\u12g4"})", R"({"a":"\'"})",
      "{\"a\":\"x\"}\f", "\v{}",        // not JSON white space
      "{\"a\":\"x\xC2\xA0\"}\xC2\xA0",  // NO-BREAK SPACE is not white space outside strings
      std::string("{\"a\":\"x\"}\0", 10),
      std::string("{\"a\":\"x\"}\0garbage", 17),
      std::string("{\"a\":\"x\0\"}", 10),
  };
  for (const auto& text : cases) {
    EXPECT_EQ(decodeStringMap(text), std::nullopt) << text;
  }
}

TEST(DecodeIntMapTest, IntegersOnly) {
  const struct {
    std::string text;
    std::optional<IntMap> want;
  } cases[] = {
      {R"({"db":10})", IntMap{{"db", 10}}},
      {R"({"db":-5})", IntMap{{"db", -5}}},
      {R"({"db":0,"x":-0})", IntMap{{"db", 0}, {"x", 0}}},
      {R"({"db":null})", IntMap{{"db", 0}}},
      {R"({"db":1,"db":2})", IntMap{{"db", 2}}},
      {"{}", IntMap{}},
      {R"({"m":9223372036854775807})", IntMap{{"m", INT64_MAX}}},
      {R"({"m":-9223372036854775808})", IntMap{{"m", INT64_MIN}}},
      {R"({"m":9223372036854775808})", std::nullopt},
      {R"({"m":18446744073709551615})", std::nullopt},
      {R"({"m":18446744073709551616})", std::nullopt},
      {R"({"m":-9223372036854775809})", std::nullopt},
      {R"({"db":1.5})", std::nullopt},
      {R"({"db":1.0})", std::nullopt},
      {R"({"db":1e2})", std::nullopt},
      {R"({"db":1E2})", std::nullopt},
      {R"({"db":-1.0})", std::nullopt},
      {R"({"db":1e999})", std::nullopt},
      {R"({"db":01})", std::nullopt},
      {R"({"db":+1})", std::nullopt},
      {R"({"db":0x10})", std::nullopt},
      {R"({"db":NaN})", std::nullopt},
      {R"({"db":Infinity})", std::nullopt},
      {R"({"db":-})", std::nullopt},
      {R"({"db":1.})", std::nullopt},
      {R"({"db":.5})", std::nullopt},
      {R"({"db":"10"})", std::nullopt},
      {R"({"db":true})", std::nullopt},
      {R"({"db":[1]})", std::nullopt},
      {R"({"db":10,"cache":1.5})", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {"10", std::nullopt},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(decodeIntMap(tc.text), tc.want) << tc.text;
  }
}

}  // namespace
}  // namespace config_test
