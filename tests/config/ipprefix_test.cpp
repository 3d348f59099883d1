#include "internal/config/ipprefix.h"

#include <gtest/gtest.h>

#include <string>

namespace config_test {
namespace {

using config::IPPrefix;

TEST(IPPrefixTest, Parse) {
  const struct {
    std::string text;
    bool parses;
    bool v4;
    int bits;
    bool canonical;
    bool is_private;
  } cases[] = {
      {"10.240.0.0/16", true, true, 16, true, true},
      {"10.240.1.0/16", true, true, 16, false, true},  // host bits are kept as written
      {"0.0.0.0/0", true, true, 0, true, false},
      {"255.255.255.255/32", true, true, 32, true, false},
      {"10.0.0.0/8", true, true, 8, true, true},
      {"172.16.0.0/12", true, true, 12, true, true},
      {"172.31.255.0/24", true, true, 24, true, true},
      {"172.32.0.0/16", true, true, 16, true, false},
      {"172.15.0.0/16", true, true, 16, true, false},
      {"192.168.0.0/16", true, true, 16, true, true},
      {"192.169.0.0/16", true, true, 16, true, false},
      {"100.64.0.0/16", true, true, 16, true, false},
      {"11.0.0.0/8", true, true, 8, true, false},
      {"10.240.0.0/31", true, true, 31, true, true},
      {"1.2.3.4/7", true, true, 7, false, false},
      {"::ffff:10.240.0.0/112", true, false, 112, true, false},
      {"::10.240.0.0/128", true, false, 128, true, false},
      {"fd00::/8", true, false, 8, true, false},
      {"::/0", true, false, 0, true, false},
      {"2001:db8::1/64", true, false, 64, false, false},
      {"2001:db8::/129", false, false, 0, false, false},
      {"fe80::1%eth0/64", false, false, 0, false, false},
      {"10.240.0.0", false, false, 0, false, false},
      {"10.240.0.0/", false, false, 0, false, false},
      {"10.240.0.0/33", false, false, 0, false, false},
      {"010.240.0.0/16", false, false, 0, false, false},
      {"10.240.00.0/16", false, false, 0, false, false},
      {"10.240.0.0/016", false, false, 0, false, false},
      {"10.240.0.0/00", false, false, 0, false, false},
      {"10.240.0.0/+16", false, false, 0, false, false},
      {"10.240.0.0/-1", false, false, 0, false, false},
      {"10.240.0.0/ 16", false, false, 0, false, false},
      {" 10.240.0.0/16", false, false, 0, false, false},
      {"10.240.0.0/16 ", false, false, 0, false, false},
      {"10.240.0.256/24", false, false, 0, false, false},
      {"10.240.0/24", false, false, 0, false, false},
      {"10.240.0.0.0/24", false, false, 0, false, false},
      {"10..0.0/24", false, false, 0, false, false},
      {"10.240.0.0./24", false, false, 0, false, false},
      {".10.240.0.0/24", false, false, 0, false, false},
      {"10.240.0.0/24/24", false, false, 0, false, false},
      {"1e1.0.0.0/8", false, false, 0, false, false},
      {"0x0a.0.0.0/8", false, false, 0, false, false},
      {"10.240.0.0/1000", false, false, 0, false, false},
      {"/16", false, false, 0, false, false},
      {"", false, false, 0, false, false},
      {"abc", false, false, 0, false, false},
      {":::/64", false, false, 0, false, false},
  };
  for (const auto& tc : cases) {
    const auto p = IPPrefix::Parse(tc.text);
    ASSERT_EQ(p.has_value(), tc.parses) << tc.text;
    if (!p) continue;
    EXPECT_EQ(p->IsIPv4(), tc.v4) << tc.text;
    EXPECT_EQ(p->bits(), tc.bits) << tc.text;
    EXPECT_EQ(p->IsCanonical(), tc.canonical) << tc.text;
    EXPECT_EQ(p->IsPrivate(), tc.is_private) << tc.text;
  }
}

TEST(IPPrefixTest, ContainsAndOverlaps) {
  const struct {
    std::string a, b;
    bool a_contains_b;
    bool overlap;
  } cases[] = {
      {"10.240.0.0/16", "10.240.1.0/24", true, true},
      {"10.240.0.0/16", "10.240.0.0/16", true, true},
      {"10.240.0.0/16", "10.241.0.0/24", false, false},
      {"10.240.0.0/16", "10.240.0.0/15", true, true},  // the address of b lies in a
      {"10.240.0.0/15", "10.241.0.0/16", true, true},
      {"10.240.1.0/24", "10.240.1.128/25", true, true},
      {"10.240.1.128/25", "10.240.1.0/24", false, true},
      {"10.240.1.0/25", "10.240.1.128/25", false, false},
      {"10.240.1.0/24", "10.240.2.0/24", false, false},
      {"0.0.0.0/0", "192.168.1.0/24", true, true},
      {"10.240.0.0/16", "::ffff:10.240.0.0/112", false, false},
      {"10.240.1.7/32", "10.240.1.7/32", true, true},
      {"10.240.1.7/32", "10.240.1.6/32", false, false},
  };
  for (const auto& tc : cases) {
    const auto a = IPPrefix::Parse(tc.a);
    const auto b = IPPrefix::Parse(tc.b);
    ASSERT_TRUE(a && b) << tc.a << " " << tc.b;
    EXPECT_EQ(a->Contains(*b), tc.a_contains_b) << tc.a << " contains " << tc.b;
    EXPECT_EQ(a->Overlaps(*b), tc.overlap) << tc.a << " overlaps " << tc.b;
    EXPECT_EQ(b->Overlaps(*a), tc.overlap) << tc.b << " overlaps " << tc.a;
  }
}

}  // namespace
}  // namespace config_test
