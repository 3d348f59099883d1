// Context: the caller's deadline, handed to every call that may block. A context without a deadline
// never expires. Copies are independent values; safe to read from several threads.
#pragma once

#include <chrono>

#include "internal/base/error.h"

namespace base {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  static Context Background();
  static Context WithTimeout(Clock::duration timeout);
  static Context WithDeadline(Clock::time_point deadline);

  bool has_deadline() const { return has_deadline_; }
  // The deadline; Clock::time_point::max() when there is none.
  Clock::time_point deadline() const { return deadline_; }
  // Time left before the deadline: zero once it has passed, Clock::duration::max() without one.
  Clock::duration remaining() const;
  bool expired() const { return has_deadline_ && Clock::now() >= deadline_; }

  // A context whose deadline is the earlier of this one's and now + timeout.
  Context WithTimeoutAtMost(Clock::duration timeout) const;

  // Milliseconds left, rounded up and clamped to int, for poll(2); -1 when there is no deadline.
  int poll_timeout_ms() const;

  // The sentinel returned when a deadline has passed: "context deadline exceeded".
  static const Error& DeadlineExceeded();

 private:
  Context(bool has_deadline, Clock::time_point deadline) : has_deadline_(has_deadline), deadline_(deadline) {}

  bool has_deadline_;
  Clock::time_point deadline_;
};

}  // namespace base
