// IPv4 prefixes and the production rules on the VM network plan. The input is lines: the pool,
// then host and subnet lines in turn. Each line, and the whole input, is parsed and compared with
// a reference reading in 32-bit arithmetic; the plan goes through Validate on a production Config,
// whose answer must match what the reference says of the plan.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "internal/base/quote.h"
#include "internal/config/config.h"
#include "internal/config/ipprefix.h"

namespace {

using config::IPPrefix;

// The reference side of each comparison: RefParse fills it, ParseBoth and CheckPair hold IPPrefix
// against it, and the plan check at the end uses it to predict the answer of Validate. The first
// octet sits in the top byte of `addr`, and host bits are kept as written so that canonical() can
// see them.
struct RefPrefix {
  std::uint32_t addr = 0;
  int bits = 0;
  // /0 has its own case because shifting a 32-bit value by 32 is undefined. A /16 gives
  // 0xFFFF0000.
  std::uint32_t mask() const { return bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits); }
  bool canonical() const { return (addr & ~mask()) == 0; }
  bool contains(const RefPrefix& o) const { return ((addr ^ o.addr) & mask()) == 0; }
  // Two prefixes overlap exactly when the shorter one contains the address of the longer one.
  bool overlaps(const RefPrefix& o) const { return (bits <= o.bits ? *this : o).contains(bits <= o.bits ? o : *this); }
  // Tests the address against 10/8, 172.16/12 and 192.168/16 without looking at `bits`. For a
  // canonical pool of /16 or longer that is enough to place the whole range inside the private
  // block.
  bool is_private() const {
    return (addr >> 24) == 10 || (addr >> 20) == ((172u << 4) | 1) || (addr >> 16) == ((192u << 8) | 168);
  }
};

// Decimal digits without sign or leading zero, at most `max`.
std::optional<std::uint32_t> RefNumber(std::string_view s, std::uint32_t max) {
  // Three digits at most keep `v` at 999 or below, so the loop cannot overflow. "0" passes, "00"
  // and "01" do not.
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint32_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return v <= max ? std::optional(v) : std::nullopt;
}

// "a.b.c.d/n" in the strict form; empty for anything else.
std::optional<RefPrefix> RefParse(std::string_view text) {
  std::vector<std::string_view> parts;
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
  std::string_view addr = text.substr(0, slash);
  while (true) {
    const std::size_t dot = addr.find('.');
    // Without a further dot this takes the rest of the address. "10.0.0." therefore yields an
    // empty fourth part, which RefNumber refuses.
    parts.push_back(addr.substr(0, dot));
    if (dot == std::string_view::npos) break;
    addr.remove_prefix(dot + 1);
  }
  if (parts.size() != 4) return std::nullopt;
  RefPrefix p;
  for (const auto part : parts) {
    const auto octet = RefNumber(part, 255);
    if (!octet) return std::nullopt;
    p.addr = p.addr << 8 | *octet;
  }
  const auto bits = RefNumber(text.substr(slash + 1), 32);
  if (!bits) return std::nullopt;
  p.bits = static_cast<int>(*bits);
  return p;
}

struct Parsed {
  std::string text;
  std::optional<IPPrefix> prefix;
  std::optional<RefPrefix> ref;  // only for texts without ':'
};

Parsed ParseBoth(std::string_view text) {
  Parsed p{std::string(text), IPPrefix::Parse(text), std::nullopt};
  const bool v6 = text.substr(0, text.rfind('/')).find(':') != std::string_view::npos;
  if (!v6) p.ref = RefParse(text);
  const std::string what = fuzz::Show(text);
  if (!v6) FUZZ_CHECK(p.prefix.has_value() == p.ref.has_value(), what);
  if (p.prefix) {
    const IPPrefix& x = *p.prefix;
    FUZZ_CHECK(x.IsIPv4() == !v6, what);
    FUZZ_CHECK(x.bits() >= 0 && x.bits() <= (x.IsIPv4() ? 32 : 128), what);
    FUZZ_CHECK(x.Contains(x) && x.Overlaps(x), what);
    if (!x.IsIPv4()) FUZZ_CHECK(!x.IsPrivate(), what);
  }
  if (p.prefix && p.ref) {
    FUZZ_CHECK(p.prefix->bits() == p.ref->bits, what);
    FUZZ_CHECK(p.prefix->IsCanonical() == p.ref->canonical(), what);
    FUZZ_CHECK(p.prefix->IsPrivate() == p.ref->is_private(), what);
  }
  return p;
}

// The caller passes each pair in both orders, so the one-way Contains comparison covers both
// directions.
void CheckPair(const Parsed& a, const Parsed& b) {
  if (!a.prefix || !b.prefix) return;
  const std::string what = fuzz::Show(a.text) + " and " + fuzz::Show(b.text);
  FUZZ_CHECK(a.prefix->Overlaps(*b.prefix) == b.prefix->Overlaps(*a.prefix), what);
  if (a.prefix->IsIPv4() != b.prefix->IsIPv4()) {
    FUZZ_CHECK(!a.prefix->Overlaps(*b.prefix) && !a.prefix->Contains(*b.prefix), what);
  }
  if (a.ref && b.ref) {
    FUZZ_CHECK(a.prefix->Contains(*b.prefix) == a.ref->contains(*b.ref), what);
    FUZZ_CHECK(a.prefix->Overlaps(*b.prefix) == a.ref->overlaps(*b.ref), what);
  }
}

// Built once at start-up; each input works on a copy, so no plan carries over to the next.
config::Config base_config;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A production environment that passes every rule up to the network plan and every rule after it.
  for (const auto& s : config::kSettings) unsetenv(std::string(s.variable).c_str());
  // Validate accepts any configuration outside production, so the network rules can only be
  // reached with this value.
  setenv("VANTREL_ENV", "prod", 1);
  setenv("BOOTSTRAP_API_KEY", "bootstrap", 1);
  setenv("GATEWAY_TOKEN", "gateway", 1);
  setenv("AGENT_INSTALL_TOKEN", "install", 1);
  setenv("DATABASE_URL", "postgres://app@db.internal/cp", 1);
  setenv("VANTREL_VM_NETWORK_POOL", "10.240.0.0/16", 1);
  setenv("VANTREL_MASTER_KEY", "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=", 1);
  base_config = config::FromEnv();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  ParseBoth(text);

  std::vector<std::string_view> lines;
  // Yields at least one line even for empty input, which is what makes `lines[0]` below valid.
  for (std::string_view rest = text;;) {
    const std::size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::vector<Parsed> parsed;
  for (const auto line : lines) parsed.push_back(ParseBoth(line));
  // The cap of 16 lines bounds the quadratic work at 256 pairs per input.
  for (std::size_t i = 0; i < parsed.size() && i < 16; ++i) {
    for (std::size_t j = 0; j < parsed.size() && j < 16; ++j) CheckPair(parsed[i], parsed[j]);
  }

  config::Config cfg = base_config;
  cfg.VMNetworkPool = lines[0];
  cfg.VMNodeSubnets.clear();
  // A trailing host without a subnet line is dropped: with six lines `i` takes 1 and 3, and the
  // sixth line goes unused. A repeated host keeps its last subnet.
  for (std::size_t i = 1; i + 1 < lines.size(); i += 2) cfg.VMNodeSubnets[std::string(lines[i])] = lines[i + 1];
  const base::Status st = cfg.Validate();

  // What the reference says: the pool, then every entry, then every pair of entries.
  const auto pool = RefParse(cfg.VMNetworkPool);
  const bool pool_ok = pool && pool->canonical() && pool->bits >= 16 && pool->bits <= 30 && pool->is_private();
  std::vector<std::string> invalid_hosts;
  std::vector<RefPrefix> subnets;
  if (pool_ok) {
    for (const auto& [host, subnet] : cfg.VMNodeSubnets) {
      const auto s = RefParse(subnet);
      if (host.empty() || !s || !s->canonical() || s->bits < pool->bits || s->bits > 30 || !pool->contains(*s)) {
        invalid_hosts.push_back(host);
      } else {
        subnets.push_back(*s);
      }
    }
  }
  bool overlap = false;
  for (std::size_t i = 0; i < subnets.size(); ++i) {
    for (std::size_t j = i + 1; j < subnets.size(); ++j) overlap = overlap || subnets[i].overlaps(subnets[j]);
  }
  const std::string what = fuzz::Show(text);
  if (!pool_ok) {
    FUZZ_CHECK(!st && st.error().message() == "VANTREL_VM_NETWORK_POOL must be a canonical private IPv4 /16../30",
               what);
  } else if (cfg.VMNodeSubnets.empty()) {
    FUZZ_CHECK(!st && st.error().message() == "VANTREL_ENV=prod requires VANTREL_VM_NODE_SUBNETS (hostname -> CIDR)",
               what);
  } else if (invalid_hosts.empty() && !overlap) {
    // FUZZ_CHECK evaluates its message only when the condition fails, so error() is read only when
    // there is an error.
    FUZZ_CHECK(st.has_value(), what + ": " + st.error().message());
  } else {
    FUZZ_CHECK(!st, what);
    const std::string& msg = st.error().message();
    // Entries are taken in no fixed order: an overlap among the valid ones may come first.
    bool known = overlap && msg == "VANTREL_VM_NODE_SUBNETS contains overlapping CIDRs";
    // With several invalid hosts, the message may name whichever one Validate met first.
    for (const auto& host : invalid_hosts) {
      known = known || msg == "VANTREL_VM_NODE_SUBNETS has invalid subnet for " + base::Quote(host);
    }
    FUZZ_CHECK(known, what + ": " + fuzz::Show(msg));
    FUZZ_CHECK(msg.find('\n') == std::string::npos, fuzz::Show(msg));
  }
  return 0;
}
