// Checking a connection string before any connection is made: its syntax, and the files it names.
// Pure apart from reading the environment and opening those files; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace db {

// Parses `conninfo` (a "postgres://" or "postgresql://" URL, or keyword=value pairs) with libpq and
// checks that every file it names, or that libpq's environment fallbacks name, can be read. The
// error never holds the string or any part of it that might be a secret.
base::Status CheckConnInfo(const std::string& conninfo);

// One connection attempt's keyword/value options, for PQconnectStartParams.
using ConnectOptions = std::vector<std::pair<std::string, std::string>>;

// How to connect. libpq's non-blocking connect leaves connect_timeout to its caller and cannot be
// told to give up on one host and try the next; so when a timeout applies (connect_timeout in the
// string, or PGCONNECT_TIMEOUT), the hosts are tried one at a time, each with that much time, in
// libpq's order. Without a timeout, or when the hosts cannot be told apart here (a service file
// names them, an empty element in a list), `per_host` is zero and libpq walks the hosts itself.
struct ConnectPlan {
  std::chrono::seconds per_host{0};
  std::vector<ConnectOptions> attempts;  // one per host; empty when per_host is zero
};
ConnectPlan PlanConnect(const std::string& conninfo);

// libpq's parse message with every quoted fragment that is not a connection keyword or a separator
// replaced by "...": libpq quotes parts of the string, the password among them, in these messages.
std::string RedactParseMessage(std::string_view message);

}  // namespace db
