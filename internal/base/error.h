// Error values: a message, an optional wrapped cause, and an identity that copies share, so that
// sentinel errors can be recognised with Is() wherever they travel. Result<T> and Status carry them.
// Immutable; safe to share between threads.
#pragma once

#include <expected>
#include <memory>
#include <string>

namespace base {

class Error {
 public:
  // A new error with its own identity.
  explicit Error(std::string message);

  // A new error whose message already holds the cause's text (the %w form); the cause stays
  // reachable through cause() and Is().
  static Error Wrap(std::string message, const Error& cause);

  const std::string& message() const { return rep_->message; }

  // The wrapped error, or nullptr.
  const Error* cause() const { return rep_->cause ? &*rep_->cause : nullptr; }

  // True when this error or any error it wraps is `target` itself (or a copy of it).
  bool Is(const Error& target) const;

 private:
  struct Rep {
    std::string message;
    std::unique_ptr<Error> cause;
  };
  std::shared_ptr<const Rep> rep_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthand for returning an error from a function that yields Result or Status.
inline std::unexpected<Error> Fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> Fail(const Error& e) { return std::unexpected(e); }

}  // namespace base
