/*
 * Keeps the deadline as an absolute steady-clock instant and reads the clock again on each query,
 * so time spent between calls counts against it.
 */
#include "internal/base/context.h"

#include <algorithm>
#include <climits>

namespace base {

Context Context::Background() { return Context(false, Clock::time_point::max()); }

Context Context::WithTimeout(Clock::duration timeout) { return WithDeadline(Clock::now() + timeout); }

Context Context::WithDeadline(Clock::time_point deadline) { return Context(true, deadline); }

Context Context::WithTimeoutAtMost(Clock::duration timeout) const {
  const auto candidate = Clock::now() + timeout;
  return WithDeadline(has_deadline_ ? std::min(deadline_, candidate) : candidate);
}

Context::Clock::duration Context::remaining() const {
  if (!has_deadline_) return Clock::duration::max();
  const auto now = Clock::now();
  return now >= deadline_ ? Clock::duration::zero() : deadline_ - now;
}

int Context::poll_timeout_ms() const {
  if (!has_deadline_) return -1;
  // Rounding up turns 0.4 ms into 1, so a poll does not return early and spin; 0 means expired.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(remaining()).count();
  return static_cast<int>(std::min<long long>(left, INT_MAX));
}

const Error& Context::DeadlineExceeded() {
  // One static object gives its copies the identity that Error::Is compares.
  static const Error sentinel("context deadline exceeded");
  return sentinel;
}

}  // namespace base
