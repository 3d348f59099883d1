#include "internal/log/log.h"

#include <ctime>

#include "internal/base/quote.h"

namespace logging {
namespace {

// True when the message holds something that Quote escapes beyond '"' and '\\': a control
// character, invalid UTF-8 or a non-printable code point. Such a message is written quoted so that
// a record stays one line; blanks, "=" and quotes are the message's own text and stay as they are.
bool NeedsMessageQuoting(std::string_view msg) {
  std::string plain = "\"";
  for (const char c : msg) {
    if (c == '"' || c == '\\') plain.push_back('\\');
    plain.push_back(c);
  }
  plain.push_back('"');
  return base::Quote(msg) != plain;
}

void AppendTwoDigits(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

std::string Logger::FormatRecord(const std::tm& t, std::string_view level, std::string_view msg,
                                 std::span<const Attr> attrs) {
  std::string line;
  line.reserve(64 + msg.size());
  line += std::to_string(t.tm_year + 1900);
  line.push_back('/');
  AppendTwoDigits(line, t.tm_mon + 1);
  line.push_back('/');
  AppendTwoDigits(line, t.tm_mday);
  line.push_back(' ');
  AppendTwoDigits(line, t.tm_hour);
  line.push_back(':');
  AppendTwoDigits(line, t.tm_min);
  line.push_back(':');
  AppendTwoDigits(line, t.tm_sec);
  line.push_back(' ');
  line += level;
  line.push_back(' ');
  if (NeedsMessageQuoting(msg)) {
    base::AppendQuoted(line, msg);
  } else {
    line += msg;
  }
  for (const Attr& a : attrs) {
    line.push_back(' ');
    base::AppendLogValue(line, a.key);
    line.push_back('=');
    base::AppendLogValue(line, a.value);
  }
  return line;
}

void Logger::Info(std::string_view msg, std::initializer_list<Attr> attrs) { Write("INFO", msg, attrs); }

void Logger::Error(std::string_view msg, std::initializer_list<Attr> attrs) { Write("ERROR", msg, attrs); }

void Logger::Write(std::string_view level, std::string_view msg, std::initializer_list<Attr> attrs) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string line = FormatRecord(local, level, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

Logger& Default() {
  static Logger logger(stderr);
  return logger;
}

}  // namespace logging
