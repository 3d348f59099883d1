#include "internal/base/utf8.h"

#include <utf8proc.h>

#include <algorithm>

namespace base {

std::size_t Utf8SequenceAt(std::string_view s, std::size_t i, std::int32_t* code_point) {
  utf8proc_int32_t cp = 0;
  const auto avail = static_cast<utf8proc_ssize_t>(std::min<std::size_t>(4, s.size() - i));
  const utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i), avail, &cp);
  if (n <= 0) return 0;
  if (code_point != nullptr) *code_point = cp;
  return static_cast<std::size_t>(n);
}

}  // namespace base
