// IP prefixes in CIDR notation for the VM network plan: strict parsing (IPv4 as four decimal
// octets without leading zeros; IPv6 through inet_pton, zones refused) and the IPv4, canonical,
// private, containment and overlap tests. Values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace config {

class IPPrefix {
 public:
  // The prefix as written (host bits are kept), or empty when the text is not a prefix.
  static std::optional<IPPrefix> Parse(std::string_view text);

  bool IsIPv4() const { return v4_; }
  int bits() const { return bits_; }
  // Every address bit after the first bits() is zero.
  bool IsCanonical() const;
  // The address lies in 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16 (IPv4 only).
  bool IsPrivate() const;
  // The first bits() bits of `other`'s address equal those of this prefix's address.
  bool Contains(const IPPrefix& other) const;
  // The two prefixes share at least one address.
  bool Overlaps(const IPPrefix& other) const;

 private:
  IPPrefix() = default;
  // Whether the first n bits of the two addresses agree; IPv4 and IPv6 never agree.
  bool samePrefix(const IPPrefix& other, int n) const;

  bool v4_ = false;
  std::array<std::uint8_t, 16> addr_{};  // IPv4 uses the first four bytes
  int bits_ = 0;
};

}  // namespace config
