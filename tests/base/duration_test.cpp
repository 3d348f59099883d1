#include "internal/base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>

namespace {

using std::chrono::nanoseconds;
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kSec = 1'000'000'000;

TEST(ParseDuration, AcceptsTheNotation) {
  const struct {
    const char* text;
    std::int64_t ns;
  } cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"1ns", 1},
      {"1us", 1'000},
      {"1\u00b5s", 1'000},  // micro sign
      {"1\u03bcs", 1'000},  // Greek mu
      {"1ms", 1'000'000},
      {"1s", kSec},
      {"1m", 60 * kSec},
      {"1h", 3600 * kSec},
      {"45s", 45 * kSec},
      {"300ms", 300'000'000},
      {"1h30m", 5400 * kSec},
      {"2h45m", 9900 * kSec},
      {"-1.5h", -5400 * kSec},
      {"+5s", 5 * kSec},
      {"-5s", -5 * kSec},
      {"1.5s", 1'500'000'000},
      {".5s", 500'000'000},
      {"5.s", 5 * kSec},
      {"1.s", kSec},
      {"1.5\u00b5s", 1'500},
      {"0.5ns", 0},
      {"1h1m1s1ms1us1ns", 3661 * kSec + 1'001'001},
      {"1s1s", 2 * kSec},
      {"0.000000001s", 1},
      {"1.0000000009s", kSec},  // digits past nanoseconds are cut, not rounded
      {"1.00000000000000000000000001s", kSec},
      {"0.3333333333333h", 1'199'999'999'999},
      {"9223372036854775807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"2562047h47m16.854775807s", kMax},
      {"-2562047h47m16.854775808s", kMin},
      {"2562047h", std::int64_t{2562047} * 3600 * kSec},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = base::ParseDuration(c.text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->count(), c.ns);
  }
}

TEST(ParseDuration, RefusesEverythingElse) {
  const char* const cases[] = {
      "",       "+",      "-",       "45",       "1",        "00",       "1.5",     "abc",     "s",
      "1 s",    " 1s",    "1s ",     ".s",       "-.s",      ".",        "1x",      "1S",      "1H",
      "1\u00b5", "--1s",  "+-1s",    "1e3s",     "1,5s",     "1.5.s",    "1s-1s",   "1s+1s",   "0x10s",
      "9223372036854775808ns",       "-9223372036854775809ns",          "2562048h",
      "9223372036854775807ns1ns",    "18446744073709551616ns",          "99999999999999999999h",
      "2562047h47m16.854775808s",    "-2562047h47m16.854775809s",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(testing::Message() << '"' << text << '"');
    EXPECT_FALSE(base::ParseDuration(text).has_value());
  }
}

TEST(FormatDuration, WritesTheNotation) {
  const struct {
    std::int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1'000, "1\u00b5s"},
      {1'500, "1.5\u00b5s"},
      {1'001, "1.001\u00b5s"},
      {500'000'000, "500ms"},
      {1'000'000, "1ms"},
      {1'234'567, "1.234567ms"},
      {999'999'999, "999.999999ms"},
      {kSec, "1s"},
      {1'500'000'000, "1.5s"},
      {kSec + 1, "1.000000001s"},
      {30 * kSec, "30s"},
      {90 * kSec, "1m30s"},
      {120 * kSec, "2m0s"},
      {3600 * kSec, "1h0m0s"},
      {3601 * kSec, "1h0m1s"},
      {26 * 3600 * kSec, "26h0m0s"},
      {5400 * kSec, "1h30m0s"},
      {-90 * kSec, "-1m30s"},
      {-1, "-1ns"},
      {-1'500, "-1.5\u00b5s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns);
    EXPECT_EQ(base::FormatDuration(nanoseconds{c.ns}), c.text);
  }
}

TEST(FormatDuration, ReadsBackToTheSameValue) {
  std::vector<std::int64_t> values = {0,         1,          -1,         999,       1'000,     999'999,
                                      1'000'000, 999'999'999, kSec,      kSec - 1,  60 * kSec, 3600 * kSec,
                                      kMax,      kMax - 1,   kMin,       kMin + 1};
  std::mt19937_64 rng(20250601);
  for (int i = 0; i < 20000; ++i) {
    // Shifting spreads the values over every magnitude, from nanoseconds to centuries.
    const auto raw = static_cast<std::int64_t>(rng());
    values.push_back(raw >> (rng() % 64));
  }
  for (const std::int64_t v : values) {
    const std::string text = base::FormatDuration(nanoseconds{v});
    const auto back = base::ParseDuration(text);
    ASSERT_TRUE(back.has_value()) << v << " as " << text;
    ASSERT_EQ(back->count(), v) << text;
    if (v < 0 && v != kMin) {
      ASSERT_EQ(text, "-" + base::FormatDuration(nanoseconds{-v}));
    }
  }
}

}  // namespace
