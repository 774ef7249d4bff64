/*
 * Checks address parsing and printing, then networks and containment, with tables of accepted and
 * refused texts. Each refused network must also give the exact error text.
 */
#include "base/ipaddr.h"

#include <gtest/gtest.h>

namespace kryvane {
namespace {

TEST(IPAddr, TextForms) {
  // The row with two zero runs of equal length shows that the first one is shortened.
  struct Case {
    std::string in;
    std::string text;
  } cases[] = {
      {"192.168.1.20", "192.168.1.20"},
      {"::ffff:192.168.1.20", "192.168.1.20"},  // 16-byte form of an IPv4 address
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"fe80::1", "fe80::1"},
      {"::", "::"},
      {"::1", "::1"},
      {"1:0:1:0:1:0:1:0", "1:0:1:0:1:0:1:0"},
  };
  for (const auto& c : cases) {
    auto a = IPAddr::parse(c.in);
    ASSERT_TRUE(a.has_value()) << c.in;
    EXPECT_EQ(a->text(), c.text) << c.in;
  }
  EXPECT_EQ(IPAddr{}.text(), "");
  // Among these, "1:2" has too few groups, "12345::" a group of five digits and ":1:2:3:4:5:6:7"
  // an empty first group.
  for (std::string bad :
       {"", "1.2.3", "1.2.3.256", "01.2.3.4", "1:2", "1::2::3", "12345::", "1.2.3.4.5", ":1:2:3:4:5:6:7"}) {
    EXPECT_FALSE(IPAddr::parse(bad).has_value()) << bad;
  }
}

TEST(IPNet, ParseAndContain) {
  auto n = parseCIDR("192.168.0.0/16");
  ASSERT_TRUE(n.ok());
  EXPECT_TRUE(n->contains(*IPAddr::parse("192.168.5.20")));
  // The mapped form is reduced to four bytes before it is compared.
  EXPECT_TRUE(n->contains(*IPAddr::parse("::ffff:192.168.5.20")));
  EXPECT_FALSE(n->contains(*IPAddr::parse("169.254.10.1")));
  EXPECT_FALSE(n->contains(*IPAddr::parse("fe80::1")));
  // Host bits in the input are accepted and cleared.
  auto host = parseCIDR("10.1.2.3/8");
  ASSERT_TRUE(host.ok());
  EXPECT_EQ(host->text(), "10.0.0.0/8");
  auto v6 = parseCIDR("fd00::/8");
  ASSERT_TRUE(v6.ok());
  EXPECT_TRUE(v6->contains(*IPAddr::parse("fd12::5")));
  EXPECT_FALSE(v6->contains(*IPAddr::parse("10.0.0.1")));
  // "::/129" is one past the IPv6 limit, as "/33" is for IPv4.
  for (std::string bad : {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/-1", "x/8", "::/129"}) {
    auto r = parseCIDR(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().text(), "invalid CIDR address: " + bad);
  }
}

}  // namespace
}  // namespace kryvane
