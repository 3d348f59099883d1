/*
 * Builds immutable errors whose identity is the address of their shared representation, so Is
 * walks the cause chain comparing pointers; two errors built separately differ even with equal
 * text.
 */
#include "internal/base/error.h"

namespace base {

Error::Error(std::string message)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), nullptr})) {}

Error Error::Wrap(std::string message, const Error& cause) {
  Error e(std::string{});
  e.rep_ = std::make_shared<const Rep>(Rep{std::move(message), std::make_unique<Error>(cause)});
  return e;
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->rep_ == target.rep_) return true;
  }
  return false;
}

}  // namespace base
