/*
 * Writes bytes as one-line quoted text and reads that text back. Quote and AppendLogValue both go
 * through AppendQuoted, which copies graphic characters and escapes the rest, byte by byte where
 * the UTF-8 is invalid, so no input is lost. Unquote undoes the escapes and then quotes its result
 * again to compare, so a change to the escapes or to IsGraphic also changes which stored texts it
 * accepts. NeedsLogQuoting uses IsGraphic too, to decide when a log value can stay bare.
 */
#include "internal/base/quote.h"

#include <utf8proc.h>

#include <cstdint>

#include "internal/base/hex.h"
#include "internal/base/utf8.h"

namespace base {
namespace {

// Letters, marks, numbers, punctuation and symbols; the ASCII space is handled by the callers.
bool IsGraphic(std::int32_t cp) {
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++i;
      switch (b) {
        // continue moves the outer loop to the next byte; a break here would fall through to the
        // code below and write the character a second time.
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\a': out += "\\a"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\v': out += "\\v"; continue;
        default: break;
      }
      if (b < 0x20 || b == 0x7f) {
        out += "\\x";
        AppendHexDigits(out, b, 2);
      } else {
        out.push_back(static_cast<char>(b));
      }
      continue;
    }
    std::int32_t cp = 0;
    const std::size_t n = Utf8SequenceAt(text, i, &cp);
    if (n == 0) {
      // Each byte that does not start a valid sequence is written on its own.
      out += "\\x";
      AppendHexDigits(out, b, 2);
      ++i;
      continue;
    }
    if (IsGraphic(cp)) {
      out.append(text.substr(i, n));
    } else if (cp < 0x10000) {
      out += "\\u";
      AppendHexDigits(out, static_cast<std::uint32_t>(cp), 4);
    } else {
      // Above U+FFFF four digits are too few: U+E0001 gives \U000e0001.
      out += "\\U";
      AppendHexDigits(out, static_cast<std::uint32_t>(cp), 8);
    }
    i += n;
  }
  out.push_back('"');
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendQuoted(out, text);
  return out;
}

std::optional<std::string> Unquote(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  const std::string_view body = quoted.substr(1, quoted.size() - 2);
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size();) {
    const char c = body[i];
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    // A body that ends in a lone backslash has no escape letter to read.
    if (i + 1 >= body.size()) return std::nullopt;
    const char e = body[i + 1];
    i += 2;
    switch (e) {
      case '"': out.push_back('"'); continue;
      case '\\': out.push_back('\\'); continue;
      case 'a': out.push_back('\a'); continue;
      case 'b': out.push_back('\b'); continue;
      case 'f': out.push_back('\f'); continue;
      case 'n': out.push_back('\n'); continue;
      case 'r': out.push_back('\r'); continue;
      case 't': out.push_back('\t'); continue;
      case 'v': out.push_back('\v'); continue;
      default: break;
    }
    const int digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0) return std::nullopt;
    const std::int64_t v = HexValueAt(body, i, digits);
    if (v < 0) return std::nullopt;
    i += static_cast<std::size_t>(digits);
    if (e == 'x') {
      // The byte is taken without a UTF-8 check. \xe2\x82\xac builds the valid euro sign, which
      // Quote writes raw, so the comparison at the end refuses that spelling.
      out.push_back(static_cast<char>(v));
      continue;
    }
    if (!utf8proc_codepoint_valid(static_cast<utf8proc_int32_t>(v)) || v > 0x10ffff) return std::nullopt;
    utf8proc_uint8_t buf[4];
    const utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(v), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
  // Only the exact text that Quote writes for these bytes is accepted: other spellings of the same
  // bytes (upper-case hex, needless escapes, raw control characters) are refused.
  if (Quote(out) != quoted) return std::nullopt;
  return out;
}

bool NeedsLogQuoting(std::string_view value) {
  // An empty value is written as a pair of quotes, so it stays visible.
  if (value.empty()) return true;
  for (std::size_t i = 0; i < value.size();) {
    const auto b = static_cast<unsigned char>(value[i]);
    if (b < 0x80) {
      // A backslash alone does not force quoting: a\b stays bare and its backslash is literal.
      // Escapes occur only in values that start with a quote.
      if (b <= 0x20 || b == 0x7f || b == '=' || b == '"') return true;
      ++i;
      continue;
    }
    std::int32_t cp = 0;
    const std::size_t n = Utf8SequenceAt(value, i, &cp);
    // Non-ASCII white space (Zs, Zl, Zp and U+0085) is never graphic, so one test covers both.
    if (n == 0 || !IsGraphic(cp)) return true;
    i += n;
  }
  return false;
}

void AppendLogValue(std::string& out, std::string_view value) {
  if (NeedsLogQuoting(value)) {
    AppendQuoted(out, value);
  } else {
    out.append(value);
  }
}

}  // namespace base
