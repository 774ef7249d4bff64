// IP addresses and networks: parsing, the standard texts, containment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kryvane {

// An IPv4 (4 bytes) or IPv6 (16 bytes) address.
struct IPAddr {
  std::vector<uint8_t> bytes;

  // Dotted decimal for IPv4, also when held as an IPv4-mapped IPv6 address;
  // the compressed form (RFC 5952) for IPv6; "" when empty.
  [[nodiscard]] std::string text() const;
  // The 4-byte form of an IPv4 or IPv4-mapped address.
  [[nodiscard]] std::optional<IPAddr> to4() const;
  static std::optional<IPAddr> parse(std::string_view s);
  friend bool operator==(const IPAddr&, const IPAddr&) = default;
};

// A network in CIDR form.
struct IPNet {
  IPAddr ip;  // the network address (host bits cleared)
  int prefix = 0;

  [[nodiscard]] bool contains(const IPAddr& a) const;
  [[nodiscard]] std::string text() const;  // "10.0.0.0/8"
};

// Parses "a.b.c.d/n" or "v6/n". The error reads "invalid CIDR address: <s>".
Result<IPNet> parseCIDR(std::string_view s);

}  // namespace kryvane
