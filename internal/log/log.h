// The process-wide levelled logger: one line per record, "YYYY/MM/DD HH:MM:SS LEVEL message
// key=value ...", local time, values quoted only where needed. Each record is written with one
// stdio call, so records from several threads never interleave within a line.
#pragma once

#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace logging {

struct Attr {
  std::string key;
  std::string value;  // an error is logged as its message
};

class Logger {
 public:
  // Writes to `out`, which must stay open for the logger's life; the logger does not close it.
  explicit Logger(std::FILE* out) : out_(out) {}

  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {});
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {});

  // The text of one record without its line feed, for the given local time. A message that holds
  // a control character or invalid UTF-8 is written quoted, so that a record is always one line.
  static std::string FormatRecord(const std::tm& local_time, std::string_view level, std::string_view msg,
                                  std::span<const Attr> attrs);

 private:
  void Write(std::string_view level, std::string_view msg, std::initializer_list<Attr> attrs);

  std::FILE* out_;
};

// The process-wide logger, writing to standard error.
Logger& Default();

}  // namespace logging
