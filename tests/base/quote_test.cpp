#include "internal/base/quote.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using namespace std::string_literals;

struct QuoteCase {
  std::string text;
  std::string quoted;
};

const QuoteCase kQuoteCases[] = {
    {"", R"("")"},
    {"abc", R"("abc")"},
    {"a b", R"("a b")"},
    {"say \"hi\"", R"("say \"hi\"")"},
    {"C:\\dir", R"("C:\\dir")"},
    {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
    {"\0"s, R"("\x00")"},
    {"\x01\x1b\x1f", R"("\x01\x1b\x1f")"},
    {"\x7f", R"("\x7f")"},
    {"~ !#$%&'()*+,-./:;<=>?@[]^_`{|}", R"("~ !#$%&'()*+,-./:;<=>?@[]^_`{|}")"},
    // Invalid UTF-8: every byte that does not start a valid sequence is escaped on its own.
    {"\xff", R"("\xff")"},
    {"a\xc3", R"("a\xc3")"},             // truncated
    {"\xe2\x82z", R"("\xe2\x82z")"},     // truncated before an ASCII letter
    {"\xc0\x80", R"("\xc0\x80")"},       // overlong NUL
    {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},  // overlong "/"
    {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate U+D800
    {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
    {"\x80\xbf", R"("\x80\xbf")"},       // lone continuation bytes
    // Printable code points stay as they are.
    {"\u00e9", "\"\u00e9\""},
    {"\u65e5\u672c", "\"\u65e5\u672c\""},
    {"\U0001F600", "\"\U0001F600\""},
    {"e\u0301", "\"e\u0301\""},          // combining mark
    {"\ufffd", "\"\ufffd\""},            // a valid replacement character is printable
    // Non-printable code points are escaped.
    {"\u00a0", R"("\u00a0")"},           // no-break space
    {"\u00ad", R"("\u00ad")"},           // soft hyphen (format)
    {"\u0085", R"("\u0085")"},           // next line (control)
    {"\u2028", R"("\u2028")"},
    {"\u3000", R"("\u3000")"},
    {"\ufeff", R"("\ufeff")"},
    {"\ue000", R"("\ue000")"},           // private use
    {"\u0378", R"("\u0378")"},           // unassigned
    {"\U000E0001", R"("\U000e0001")"},
    {"\U0010FFFF", R"("\U0010ffff")"},
};

TEST(Quote, WritesTheEscapedForm) {
  for (const auto& c : kQuoteCases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(base::Quote(c.text), c.quoted);
    std::string appended = "x";
    base::AppendQuoted(appended, c.text);
    EXPECT_EQ(appended, "x" + c.quoted);
  }
}

TEST(Unquote, ReadsBackWhatQuoteWrote) {
  for (const auto& c : kQuoteCases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(base::Unquote(c.quoted), c.text);
  }
  // Random bytes, biased towards the bytes that need care.
  std::mt19937 rng(7);
  const std::string alphabet = "a \"\\\n\x01\x7f\x80\xbf\xc2\xa0\xc3\xe2\x82\xed\xf0\x9f\xf4\xff"s;
  for (int i = 0; i < 5000; ++i) {
    std::string bytes;
    const int len = static_cast<int>(rng() % 12);
    for (int k = 0; k < len; ++k) {
      bytes.push_back(rng() % 2 ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng() % 256));
    }
    const std::string quoted = base::Quote(bytes);
    ASSERT_EQ(base::Unquote(quoted), bytes) << quoted;
  }
}

TEST(Unquote, RefusesTextQuoteNeverWrites) {
  const std::string cases[] = {
      "",
      "\"",
      "abc",
      "\"abc",
      "abc\"",
      R"("a"b")",          // bare quote inside
      R"("\")",            // escape without its character
      R"("\q")",           // unknown escape
      R"("\x4")",          // short hex
      R"("\xFF")",         // upper-case hex
      R"("\x41")",         // Quote writes a plain A
      R"("\u0041")",
      R"("\u00e9")",       // Quote keeps printable characters as UTF-8
      R"("\U000000a0")",   // the short form is written below U+10000
      R"("\ud800")",       // surrogate
      R"("\U00110000")",   // out of range
      R"("\xc3\xa9")",     // escaped bytes that form valid UTF-8
      "\"\n\"",            // raw control character
      "\"\xff\"",          // raw invalid UTF-8
      "\"\u00a0\"",        // raw non-printable character
      "\"a\" ",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(base::Unquote(text).has_value());
  }
}

TEST(LogValue, QuotesOnlyWhereNeeded) {
  const struct {
    std::string value;
    bool quoted;
  } cases[] = {
      {"", true},
      {"abc", false},
      {"S3", false},
      {"a/b:c,d;e", false},
      {"C:\\dir", false},  // a backslash alone is safe
      {"a b", true},
      {"a=b", true},
      {"a\"b", true},
      {"\t", true},
      {"a\nb", true},
      {"\0"s, true},
      {"\x7f", true},
      {"\xff", true},
      {"a\xc3", true},
      {"\u00e9t\u00e9", false},
      {"\U0001F600", false},
      {"\u00a0", true},
      {"\u0085", true},
      {"\u1680", true},
      {"\u2003", true},
      {"\u2028", true},
      {"\u2029", true},
      {"\u3000", true},
      {"\u00ad", true},
      {"\ue000", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Quote(c.value));
    EXPECT_EQ(base::NeedsLogQuoting(c.value), c.quoted);
    std::string out;
    base::AppendLogValue(out, c.value);
    EXPECT_EQ(out, c.quoted ? base::Quote(c.value) : c.value);
  }
}

TEST(LogValue, WritesErrorMessagesAsTheLogLineShowsThem) {
  std::string out;
  base::AppendLogValue(out, "S3 HA requires three healthy workers");
  EXPECT_EQ(out, R"("S3 HA requires three healthy workers")");
  out.clear();
  base::AppendLogValue(out, "crypto: unknown kms mode " + base::Quote("vault"));
  EXPECT_EQ(out, R"("crypto: unknown kms mode \"vault\"")");
}

}  // namespace
