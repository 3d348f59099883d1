#include "internal/base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace base {

void RandomBytes(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    const ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fputs("fatal error: the system's random source failed\n", stderr);
      std::fflush(stderr);
      std::_Exit(2);
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
}

std::string RandomBytes(std::size_t n) {
  std::string s(n, '\0');
  RandomBytes(s.data(), n);
  return s;
}

}  // namespace base
