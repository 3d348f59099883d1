// Hostile values for every parser: each must answer with a value or its default, never crash.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/config/defaults.h"
#include "internal/config/ipprefix.h"
#include "internal/config/json_maps.h"
#include "tests/config/env_fixture.h"

namespace config_test {
namespace {

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::vector<std::string> hostileValues() {
  std::string all_bytes;
  for (int b = 1; b < 256; ++b) all_bytes.push_back(static_cast<char>(b));
  return {
      all_bytes,
      "\xff\xfe\xfd",
      "\xC0\x80\xED\xA0\x80\xF4\x90\x80\x80",
      "\x01\x02\x1b[31m\x7f",
      repeat("9", 10000),
      "-" + repeat("9", 10000),
      repeat("9", 5000) + "h",
      "1e999999",
      repeat("[", 100000),
      repeat("{\"a\":", 100000),
      repeat("{\"a\":", 100000) + "\"x\"" + repeat("}", 100000),
      "{\"a\":" + repeat("[", 100000) + "}",
      "{\"a\":\"" + repeat("x", 1 << 20) + "\"}",
      "{\"a\":" + repeat("1", 100000) + "}",
      "{\"a\":\"" + repeat("\\ud800", 50000) + "\"}",
      "{\"a\":\"" + repeat("\\", 100001) + "\"}",
      repeat("a", 1 << 20),
      repeat(",", 100000),
      repeat("/", 100000),
      repeat("1.", 50000) + "1/24",
      repeat("A", 1 << 20),
      repeat("\xE3\x80\x80", 100000),
  };
}

using RobustnessTest = EnvTest;

TEST_F(RobustnessTest, EveryVariableTakesHostileValues) {
  for (const std::string& value : hostileValues()) {
    for (const auto& s : config::kSettings) Set(std::string(s.variable), value);
    Set("VANTREL_ENV", "prod");
    const config::Config c = config::FromEnv();
    EXPECT_EQ(c.MaxAttempts, 3);
    EXPECT_EQ(c.NodeTTL, std::chrono::seconds(30));
    if (c.S3Versions != config::BuiltinS3Versions()) {
      EXPECT_EQ(c.S3Versions.size(), 1u);  // only the flat one-member object decodes
    }
    EXPECT_EQ(c.S3RetentionDays, config::BuiltinS3Retention());
    EXPECT_FALSE(c.Validate().has_value());  // none of the values is a valid pool prefix
    (void)c.RegistryRef(value);
  }
}

TEST(RobustnessDirectTest, ParsersAnswer) {
  for (const std::string& value : hostileValues()) {
    (void)config::detail::decodeStringMap(value);
    EXPECT_FALSE(config::detail::decodeIntMap(value).has_value());
    EXPECT_FALSE(config::IPPrefix::Parse(value).has_value());
  }
}

}  // namespace
}  // namespace config_test
