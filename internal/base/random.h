// Bytes from the operating system's cryptographically secure random source. The source is not
// allowed to fail: if it does, the process ends at once with a message on standard error.
#pragma once

#include <cstddef>
#include <string>

namespace base {

void RandomBytes(void* out, std::size_t n);
std::string RandomBytes(std::size_t n);

}  // namespace base
