// Network facilities of the host: name look-up, interface addresses, and a
// free loopback port.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace kryvane::platform {

// Why a look-up failed, carried as the Error's payload: `notFound` when the
// name does not exist (as opposed to a resolver that could not answer).
struct LookupError {
  bool notFound = false;
  int code = 0;  // the resolver's own code
};

// The addresses of `host` as texts ("192.0.2.1", "2001:db8::1"). The error
// carries a LookupError payload. The system's resolver may wait long for a
// DNS server that never answers: when `ctx` ends first the call returns
// its error at once, and the look-up finishes on its own in the background.
Result<std::vector<std::string>> lookupHost(const Context& ctx, const std::string& host);
// lookupHost without an end: waits as long as the resolver does.
Result<std::vector<std::string>> lookupHost(const std::string& host);

// One address of a network interface: 4 bytes for IPv4, 16 for IPv6.
struct InterfaceAddress {
  unsigned interfaceIndex = 0;
  std::vector<uint8_t> bytes;
};

// Every address of every interface, interfaces in index order and each
// interface's addresses in the order the system reports them.
Result<std::vector<InterfaceAddress>> interfaceAddresses();

// Whether `code`, a socket error as the system reports it (errno here,
// WSAGetLastError() on Windows; libcurl passes it on as its OS error), is
// `condition`.
bool isSocketError(long code, std::errc condition);

// A TCP port on 127.0.0.1 that was free a moment ago (for test servers).
Result<int> freeLoopbackPort();

}  // namespace kryvane::platform
