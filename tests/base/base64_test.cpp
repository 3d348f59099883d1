#include "internal/base/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

std::string RandomBytes(std::mt19937& rng, std::size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() % 256);
  return s;
}

TEST(Base64, EncodesTheStandardVectors) {
  const struct {
    const char* bytes;
    const char* padded;
    const char* unpadded;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "+/+/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(base::Base64Encode(c.bytes), c.padded);
    EXPECT_EQ(base::Base64EncodeUnpadded(c.bytes), c.unpadded);
    EXPECT_EQ(base::Base64Decode(c.padded), c.bytes);
    EXPECT_EQ(base::Base64DecodeUnpadded(c.unpadded), c.bytes);
  }
}

TEST(Base64, PaddedDecoding) {
  const struct {
    std::string text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"Zm9vYmFy", "foobar"},
      {"Zm9v\r\nYmFy", "foobar"},
      {"\nZm\r9v\n", "foo"},
      {"Zg=\r\n=", "f"},  // line breaks are skipped inside the padding too
      {"Zg==\n", "f"},
      {"\r\n", ""},
      {"Zh==", "f"},      // non-zero leftover bits are ignored
      {"Zm9=", "fo"},
      {"Zg", std::nullopt},
      {"Zm8", std::nullopt},
      {"Zg=", std::nullopt},
      {"Z===", std::nullopt},
      {"Z", std::nullopt},
      {"====", std::nullopt},
      {"=", std::nullopt},
      {"Zg===", std::nullopt},
      {"Zg==Zg==", std::nullopt},
      {"Zg==Zm9v", std::nullopt},
      {"Zm9v=", std::nullopt},
      {"Z=g=", std::nullopt},
      {"Zm9-", std::nullopt},
      {"Zm9_", std::nullopt},
      {"Zm 9v", std::nullopt},
      {"Zm9v\t", std::nullopt},
      {std::string("Zm9v\0", 5), std::nullopt},
      {"Zm9v\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base::Base64Decode(c.text), c.bytes);
  }
}

TEST(Base64, UnpaddedDecoding) {
  const struct {
    std::string text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", ""},
      {"Zg", "f"},
      {"Zm8", "fo"},
      {"Zm9v\nYg", "foob"},
      {"Zh", "f"},
      {"Z", std::nullopt},
      {"Zm9vY", std::nullopt},
      {"Zg==", std::nullopt},
      {"Zm8=", std::nullopt},
      {"Zm9-", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base::Base64DecodeUnpadded(c.text), c.bytes);
  }
}

// The master-key forms an operator may set: only correctly padded text decodes.
TEST(Base64, MasterKeyForms) {
  std::mt19937 rng(32);
  const std::string key = RandomBytes(rng, 32);
  const std::string padded = base::Base64Encode(key);
  ASSERT_EQ(padded.size(), 44u);
  ASSERT_EQ(padded.back(), '=');
  EXPECT_EQ(base::Base64Decode(padded), key);
  EXPECT_FALSE(base::Base64Decode(padded.substr(0, 43)).has_value());

  const std::string letters = "abcdefghijklmnopqrstuvwxyz012345";
  const auto decoded = base::Base64Decode(letters);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->size(), 24u);
  EXPECT_FALSE(base::Base64Decode("abcdefghijklmnopqrstuvwxyz01234-").has_value());
}

TEST(Base64, RoundTripsEveryLength) {
  std::mt19937 rng(64);
  for (std::size_t n = 0; n <= 100; ++n) {
    const std::string bytes = RandomBytes(rng, n);
    const std::string padded = base::Base64Encode(bytes);
    const std::string unpadded = base::Base64EncodeUnpadded(bytes);
    ASSERT_EQ(padded.size() % 4, 0u);
    ASSERT_EQ(padded.substr(0, unpadded.size()), unpadded);
    ASSERT_EQ(unpadded.find('='), std::string::npos);
    ASSERT_EQ(base::Base64Decode(padded), bytes) << n;
    ASSERT_EQ(base::Base64DecodeUnpadded(unpadded), bytes) << n;
    if (n % 3 != 0) {
      ASSERT_FALSE(base::Base64Decode(unpadded).has_value()) << n;
      ASSERT_FALSE(base::Base64DecodeUnpadded(padded).has_value()) << n;
    }
  }
}

}  // namespace
