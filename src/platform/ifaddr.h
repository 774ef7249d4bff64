// Inside the platform layer: an interface's socket address as an
// InterfaceAddress, the same on both systems once their socket headers are
// in (each backend includes its own before this one: sockaddr_in and
// sockaddr_in6 are laid out alike on both), and the order both report in.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/net.h"

namespace kryvane::platform::detail {

// Appends the IPv4 or IPv6 address `sa` of interface `index` to `out`;
// other address families are left out.
template <typename SockAddr>
void appendInterfaceAddress(std::vector<InterfaceAddress>& out, unsigned index, const SockAddr* sa) {
  InterfaceAddress ia;
  ia.interfaceIndex = index;
  if (sa->sa_family == AF_INET) {
    const auto* p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
    ia.bytes.assign(p, p + 4);
  } else if (sa->sa_family == AF_INET6) {
    const auto* p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
    ia.bytes.assign(p, p + 16);
  } else {
    return;
  }
  out.push_back(std::move(ia));
}

// Interfaces in index order; each one's addresses stay in the order the
// system reported them.
inline void sortByInterface(std::vector<InterfaceAddress>& out) {
  std::stable_sort(out.begin(), out.end(), [](const InterfaceAddress& x, const InterfaceAddress& y) {
    return x.interfaceIndex < y.interfaceIndex;
  });
}

}  // namespace kryvane::platform::detail
