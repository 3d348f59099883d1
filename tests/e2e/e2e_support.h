// Small helpers of the end-to-end suites: a loopback peer that never answers, and regular
// expressions that match a text literally. One thread each.
#pragma once

#include <string>

namespace testing_support {

// A listening socket on 127.0.0.1 that never accepts: the kernel completes the handshake and takes
// what the client sends, and no answer ever comes. Construction failures throw std::runtime_error.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A regular expression matching `text` literally.
std::string Literal(const std::string& text);

}  // namespace testing_support
