/*
 * Builds the database layer's errors and reads a server error's SQLSTATE back out of them. The
 * code has no field of its own: ServerError appends it to the message as a suffix, and SqlState
 * parses that suffix again. Both therefore depend on kSqlStateOpen and on the closing parenthesis,
 * and must change together.
 */
#include "internal/db/errors.h"

#include "internal/base/context.h"
#include "internal/db/db.h"

namespace db {

namespace {

constexpr std::string_view kSqlStateOpen = " (SQLSTATE ";

std::string Field(const PGresult* result, int field) {
  const char* value = PQresultErrorField(result, field);
  return value != nullptr ? std::string(value) : std::string();
}

}  // namespace

std::string TrimLineFeeds(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return std::string(text);
}

base::Error ServerError(const PGresult* result, std::string_view fallback) {
  const std::string state = Field(result, PG_DIAG_SQLSTATE);
  if (state.empty()) {
    // A null result lands here too, since PQresultErrorField gives NULL for it, and then ends with
    // the fallback.
    std::string own = TrimLineFeeds(result != nullptr ? PQresultErrorMessage(result) : "");
    return base::Error(own.empty() ? TrimLineFeeds(fallback) : own);
  }
  std::string severity = Field(result, PG_DIAG_SEVERITY);
  if (severity.empty()) severity = "ERROR";
  return base::Error(severity + ": " + Field(result, PG_DIAG_MESSAGE_PRIMARY) + std::string(kSqlStateOpen) + state +
                     ")");
}

base::Error DeadlineError(std::string_view doing) {
  return base::Error::Wrap(std::string(doing) + ": " + base::Context::DeadlineExceeded().message(),
                           base::Context::DeadlineExceeded());
}

const base::Error& NotRun() {
  static const base::Error sentinel("not run: an earlier statement failed");
  return sentinel;
}

std::string SqlState(const base::Error& error) {
  for (const base::Error* e = &error; e != nullptr; e = e->cause()) {
    const std::string& m = e->message();
    // The code is five characters of digits and upper-case letters.
    constexpr std::size_t kTail = kSqlStateOpen.size() + 5 + 1;
    if (m.size() < kTail || m.back() != ')') continue;
    // The tail is 11 + 5 + 1 = 17 characters: "ERROR: x (SQLSTATE 23505)" leaves " (SQLSTATE
    // 23505)", whose five characters from offset 11 are "23505". A message without this ending
    // passes the search on to its cause.
    const std::string_view tail = std::string_view(m).substr(m.size() - kTail);
    if (!tail.starts_with(kSqlStateOpen)) continue;
    const std::string_view code = tail.substr(kSqlStateOpen.size(), 5);
    bool ok = true;
    for (char c : code) ok = ok && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'));
    if (ok) return std::string(code);
  }
  return {};
}

}  // namespace db
