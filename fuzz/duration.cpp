// The duration notation: whatever parses is written back and read again to the same count, and
// every signed 64-bit count (the first eight input bytes) survives writing and reading.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_check.h"
#include "internal/base/duration.h"

namespace {

void CheckRoundTrip(std::chrono::nanoseconds d) {
  const std::string text = base::FormatDuration(d);
  const auto back = base::ParseDuration(text);
  FUZZ_CHECK(back.has_value(), text);
  FUZZ_CHECK(*back == d, text + " read back as " + std::to_string(back->count()) + ", written from " +
                             std::to_string(d.count()));
  FUZZ_CHECK((text[0] == '-') == (d.count() < 0), text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  if (const auto d = base::ParseDuration(text)) {
    // A leading "-" never gives a positive count, and no sign never a negative one.
    if (text.starts_with("-")) FUZZ_CHECK(d->count() <= 0, fuzz::Show(text));
    if (!text.starts_with("-")) FUZZ_CHECK(d->count() >= 0, fuzz::Show(text));
    CheckRoundTrip(*d);
  }
  if (size >= sizeof(std::int64_t)) {
    std::int64_t count = 0;
    std::memcpy(&count, data, sizeof count);
    CheckRoundTrip(std::chrono::nanoseconds(count));
  }
  return 0;
}
