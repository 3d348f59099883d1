// Quoting of text for messages and log lines. Pure functions; safe from any thread.
//
// Quote is the %q form: the text in double quotes; backslash escapes for '"' and '\\'; \a \b \f \n
// \r \t \v; other control characters and bytes of invalid UTF-8 as \xNN; printable Unicode (letters,
// marks, numbers, punctuation, symbols, the ASCII space) kept as UTF-8; other code points as \uNNNN
// or \UNNNNNNNN. The result is always one line of valid UTF-8, and Unquote reads it back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

std::string Quote(std::string_view text);
void AppendQuoted(std::string& out, std::string_view text);

// Reads a text written by Quote back to its bytes; empty when it is not such a text.
std::optional<std::string> Unquote(std::string_view quoted);

// True when a log attribute value must be written quoted: it is empty or holds a blank, "=", a
// double quote, a control character, invalid UTF-8, or a non-printable or white-space character
// outside ASCII.
bool NeedsLogQuoting(std::string_view value);

// Appends a log attribute value: as it is, or with Quote when NeedsLogQuoting says so.
void AppendLogValue(std::string& out, std::string_view value);

}  // namespace base
