// The texts of the database layer's errors: server errors without their detail, libpq's own
// messages trimmed, and the deadline errors. Pure functions; safe from any thread.
#pragma once

#include <libpq-fe.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace db {

// libpq's text with its trailing line feeds removed (inner ones stay).
std::string TrimLineFeeds(std::string_view text);

// "<severity>: <primary message> (SQLSTATE <code>)" from the result's fields. The detail, hint and
// context are left out on purpose: they may echo row values, secrets included. A result that libpq
// made itself (no SQLSTATE) gives its trimmed message, or `fallback` when it has none.
base::Error ServerError(const PGresult* result, std::string_view fallback);

// "<doing>: context deadline exceeded", wrapping base::Context::DeadlineExceeded().
base::Error DeadlineError(std::string_view doing);

}  // namespace db
