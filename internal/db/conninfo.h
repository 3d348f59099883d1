// Checking a connection string before any connection is made: its syntax, and the files it names.
// Pure apart from reading the environment and opening those files; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace db {

// Parses `conninfo` (a "postgres://" or "postgresql://" URL, or keyword=value pairs) with libpq and
// checks that every file it names, or that libpq's environment fallbacks name, can be read. The
// error never holds the string or any part of it that might be a secret.
base::Status CheckConnInfo(const std::string& conninfo);

// libpq's parse message with every quoted fragment that is not a connection keyword or a separator
// replaced by "...": libpq quotes parts of the string, the password among them, in these messages.
std::string RedactParseMessage(std::string_view message);

}  // namespace db
