#include "internal/base/json.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

using namespace std::string_literals;

TEST(JsonString, Escapes) {
  const struct {
    std::string text;
    std::string json;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\0\x01\x0b\x1f"s, R"("\u0000\u0001\u000b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u00e9\u65e5\U0001F600\u00a0\ufffd", "\"\u00e9\u65e5\U0001F600\u00a0\ufffd\""},
      {"/", R"("/")"},
      // One replacement per byte that does not start a valid sequence.
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    std::string out = "x";
    base::AppendJsonString(out, c.text);
    EXPECT_EQ(out, "x" + c.json);
  }
}

TEST(JsonObject, CompactWithKeysInByteOrder) {
  EXPECT_EQ(base::JsonObject().str(), "{}");
  EXPECT_EQ(base::JsonObject().Set("volume_id", "v").Set("size_mb", 10240).str(),
            R"({"size_mb":10240,"volume_id":"v"})");
  EXPECT_EQ(base::JsonObject().Set("b", 1).Set("B", 2).Set("a", 3).Set("_", 4).str(),
            R"({"B":2,"_":4,"a":3,"b":1})");
  EXPECT_EQ(base::JsonObject()
                .Set("min", std::numeric_limits<std::int64_t>::min())
                .Set("max", std::numeric_limits<std::int64_t>::max())
                .Set("neg", -5)
                .Set("zero", 0)
                .str(),
            R"({"max":9223372036854775807,"min":-9223372036854775808,"neg":-5,"zero":0})");
  // A key set twice keeps its last value, whatever its kind.
  EXPECT_EQ(base::JsonObject().Set("k", "first").Set("k", 7).str(), R"({"k":7})");
  EXPECT_EQ(base::JsonObject().Set("k<", "a&b").str(), R"({"k\u003c":"a\u0026b"})");
}

}  // namespace
