// UUIDs: random (version 4) generation and the canonical 36-character text form
// (lower-case hexadecimal in groups of 8-4-4-4-12).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  static Uuid NewRandom();
  // Accepts the canonical form in either letter case, and also the 32-digit form without hyphens
  // and the braced form, as PostgreSQL's uuid input does.
  static std::optional<Uuid> Parse(std::string_view text);

  std::string str() const;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

}  // namespace base
