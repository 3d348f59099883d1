// %q quoting and the log line's value quoting: always one line of valid UTF-8 that reads back to
// the input; a value written bare is the input itself and holds nothing that would end the token.

#include <ctime>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "internal/base/quote.h"
#include "internal/log/log.h"

namespace {

bool OneLine(std::string_view s) { return s.find_first_of("\n\r") == std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);

  const std::string quoted = base::Quote(text);
  FUZZ_CHECK(OneLine(quoted), fuzz::Show(text));
  FUZZ_CHECK(fuzz::ValidUtf8(quoted), fuzz::Show(text));
  FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"', fuzz::Show(text));
  const auto back = base::Unquote(quoted);
  FUZZ_CHECK(back.has_value() && *back == text, fuzz::Show(text));

  // Any text Unquote accepts is exactly what Quote writes for its result.
  if (const auto read = base::Unquote(text)) FUZZ_CHECK(base::Quote(*read) == text, fuzz::Show(text));

  std::string value;
  base::AppendLogValue(value, text);
  FUZZ_CHECK(OneLine(value), fuzz::Show(text));
  FUZZ_CHECK(fuzz::ValidUtf8(value), fuzz::Show(text));
  if (base::NeedsLogQuoting(text)) {
    FUZZ_CHECK(value == quoted, fuzz::Show(text));
  } else {
    FUZZ_CHECK(value == text, fuzz::Show(text));
    FUZZ_CHECK(!value.empty(), fuzz::Show(text));
    for (const char c : value) {
      const auto b = static_cast<unsigned char>(c);
      FUZZ_CHECK(b > 0x20 && b != 0x7f && c != '=' && c != '"', fuzz::Show(text));
    }
  }

  // A whole record with the input as message, attribute key and value stays one line.
  std::tm t{};
  t.tm_year = 125;
  t.tm_mon = 5;
  t.tm_mday = 1;
  const std::vector<logging::Attr> attrs = {{"reason", std::string(text)}, {std::string(text), "x"}};
  const std::string line = logging::Logger::FormatRecord(t, "ERROR", text, attrs);
  FUZZ_CHECK(OneLine(line), fuzz::Show(text));
  FUZZ_CHECK(fuzz::ValidUtf8(line), fuzz::Show(text));
  FUZZ_CHECK(line.starts_with("2025/06/01 00:00:00 ERROR "), fuzz::Show(line));
  return 0;
}
