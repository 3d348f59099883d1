#include "internal/base/base64.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>

namespace base {
namespace {

constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> MakeDecodeTable() {
  std::array<std::uint8_t, 256> t{};
  t.fill(kInvalid);
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}
constexpr auto kDecode = MakeDecodeTable();

// Decodes groups of four sextets; `padded` selects whether the last group must be completed with
// "=" or must not hold any.
std::optional<std::string> Decode(std::string_view text, bool padded) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t acc = 0;
  int n = 0;     // sextets in the current group
  int pads = 0;  // "=" seen in the current group
  for (const char ch : text) {
    if (ch == '\r' || ch == '\n') continue;
    if (ch == '=') {
      // Padding may only complete a group that already holds two or three characters.
      if (!padded || n + pads < 2) return std::nullopt;
      ++pads;
      if (n + pads > 4) return std::nullopt;
      continue;
    }
    const std::uint8_t v = kDecode[static_cast<unsigned char>(ch)];
    if (v == kInvalid || pads > 0) return std::nullopt;
    acc = (acc << 6) | v;
    if (++n == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      acc = 0;
      n = 0;
    }
  }
  if (padded && n + pads != 0 && n + pads != 4) return std::nullopt;
  switch (n) {
    case 0:
      break;
    case 1:
      return std::nullopt;
    case 2:
      out.push_back(static_cast<char>(acc >> 4));
      break;
    case 3:
      out.push_back(static_cast<char>(acc >> 10));
      out.push_back(static_cast<char>(acc >> 2));
      break;
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (out.empty()) return out;
  // EVP_EncodeBlock takes an int length; our inputs are far below that limit.
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string Base64EncodeUnpadded(std::string_view bytes) {
  std::string out = Base64Encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) { return Decode(text, true); }

std::optional<std::string> Base64DecodeUnpadded(std::string_view text) { return Decode(text, false); }

}  // namespace base
