/*
 * Checks the logger at two levels: lines written through a real stream, and single records
 * formatted from a fixed time. The stream test writes to the fixture's temporary file and reads it
 * back through the same handle, bracketing the timestamps between two clock readings. The format
 * cases call the static FormatRecord with no stream or clock, so they can compare entire lines
 * exactly.
 */
#include "internal/log/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <regex>
#include <string>
#include <vector>
#include <algorithm>

namespace {

// A logger on a temporary file, read back whole.
class LoggerTest : public testing::Test {
 protected:
  void SetUp() override {
    file_ = std::tmpfile();
    ASSERT_NE(file_, nullptr);
  }
  void TearDown() override {
    // TearDown also runs after the fatal assertion in SetUp, when there is no file to close.
    if (file_ != nullptr) std::fclose(file_);
  }

  std::string Contents() {
    // A stream open for update must be repositioned between writing and reading; this also flushes
    // what the logger left buffered.
    std::rewind(file_);
    std::string out;
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

  // Has one-second resolution, so two calls around a quick write often return the same text;
  // comparisons against it must be inclusive.
  static std::string Now() {
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
    return buf;
  }

  std::FILE* file_ = nullptr;
};

TEST_F(LoggerTest, WritesTheCommandsLines) {
  logging::Logger log(file_);
  const std::string before = Now();
  log.Error("HA pool creation failed", {{"reason", "S3 HA requires three healthy workers"}});
  log.Error("invalid operator configuration");
  log.Info("three-member S3 HA desired state committed; existing pool preserved");
  const std::string after = Now();

  const std::string text = Contents();
  const std::regex line_re(R"((\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) (.*)\n)");
  const char* const want[] = {
      R"(ERROR HA pool creation failed reason="S3 HA requires three healthy workers")",
      "ERROR invalid operator configuration",
      "INFO three-member S3 HA desired state committed; existing pool preserved",
  };
  std::size_t i = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line_re); it != std::sregex_iterator(); ++it) {
    // Stops before an extra line would index past the end of want.
    ASSERT_LT(i, std::size(want));
    EXPECT_EQ((*it)[2].str(), want[i]);
    // Local time of the call: the fixed-width form orders like the time itself.
    EXPECT_GE((*it)[1].str(), before);
    EXPECT_LE((*it)[1].str(), after);
    ++i;
  }
  EXPECT_EQ(i, std::size(want)) << text;
  // The iterator skips text that does not match, so a malformed extra line would show only in this
  // count.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
}

TEST(LoggerFormat, RecordLayout) {
  // Months count from 0, so 5 is June; the one-digit fields exercise zero padding, giving
  // 2025/06/01 02:04:09.
  std::tm t{};
  t.tm_year = 2025 - 1900;
  t.tm_mon = 5;
  t.tm_mday = 1;
  t.tm_hour = 2;
  t.tm_min = 4;
  t.tm_sec = 9;
  const struct {
    std::string msg;
    std::vector<logging::Attr> attrs;
    std::string line;
  } cases[] = {
      {"done", {}, "2025/06/01 02:04:09 INFO done"},
      {"a=b \"c\" \\", {}, "2025/06/01 02:04:09 INFO a=b \"c\" \\"},  // the message is the message
      {"m", {{"k", "v"}, {"n", ""}, {"q", "a b"}}, R"(2025/06/01 02:04:09 INFO m k=v n="" q="a b")"},
      {"m", {{"reason", "crypto: unknown kms mode \"x\""}},
       R"(2025/06/01 02:04:09 INFO m reason="crypto: unknown kms mode \"x\"")"},
      {"m", {{"reason", "line\nbreak"}}, R"(2025/06/01 02:04:09 INFO m reason="line\nbreak")"},
      // A message that would break the line is quoted, so a record stays one line.
      {"two\nlines", {}, R"(2025/06/01 02:04:09 INFO "two\nlines")"},
      {"bad \xff byte", {}, R"(2025/06/01 02:04:09 INFO "bad \xff byte")"},
      {"sep\u2028", {}, R"(2025/06/01 02:04:09 INFO "sep\u2028")"},
      {"caf\u00e9", {}, "2025/06/01 02:04:09 INFO caf\u00e9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(logging::Logger::FormatRecord(t, "INFO", c.msg, c.attrs), c.line);
  }
}

}  // namespace
