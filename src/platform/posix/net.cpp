/*
 * Wraps the system's name lookup, interface list and socket calls, turning their C results into
 * values or errors. The functions share no state and need no order of calls. A list that libc
 * allocates passes to a unique_ptr as soon as the call has succeeded, so later returns free it.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/ifaddr.h"
#include "platform/net.h"
#include "platform/posix/errno_text.h"
#include "platform/resolver.h"

namespace kryvane::platform {

Result<std::vector<std::string>> detail::resolveHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would list an address once for each type it supports.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    LookupError le;
    le.code = rc;
    // EAI_NODATA: the name exists without addresses of the asked kind.
    le.notFound = rc == EAI_NONAME || rc == EAI_NODATA;
    // errno holds the cause only for EAI_SYSTEM; other codes have their text in gai_strerror.
    std::string text = rc == EAI_SYSTEM ? std::string(errnoText(errno)) : std::string(::gai_strerror(rc));
    if (le.notFound) {
      text = "no such host";
    }
    return Error::withPayload(le, "lookup " + host + ": " + text);
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
  std::vector<std::string> out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src = nullptr;
    if (a->ai_family == AF_INET) {
      src = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    } else if (a->ai_family == AF_INET6) {
      src = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
    } else {
      continue;
    }
    // Duplicates are dropped by a linear search, which keeps the resolver's order: A, B, A gives
    // A, B.
    if (::inet_ntop(a->ai_family, src, buf, sizeof buf) != nullptr &&
        std::find(out.begin(), out.end(), buf) == out.end()) {
      out.emplace_back(buf);
    }
  }
  return out;
}

Result<std::vector<InterfaceAddress>> interfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return Error(errnoText(errno)).wrap("route ip+net: netlinkrib");
  }
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> guard(list, &::freeifaddrs);
  std::vector<InterfaceAddress> out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs may list an interface without an address.
    if (a->ifa_addr == nullptr) {
      continue;
    }
    detail::appendInterfaceAddress(out, ::if_nametoindex(a->ifa_name), a->ifa_addr);
  }
  detail::sortByInterface(out);
  return out;
}

// Zero means no error, so it never matches, whatever the condition.
bool isSocketError(long code, std::errc condition) { return code != 0 && code == static_cast<long>(condition); }

// The socket is closed before the return, so the port is not reserved for the caller.
Result<int> freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return Error(errnoText(errno)).wrap("socket");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads the choice back into addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The error is built before close, which may overwrite errno.
    Error e = Error(errnoText(errno)).wrap("bind 127.0.0.1:0");
    ::close(fd);
    return e;
  }
  ::close(fd);
  return static_cast<int>(ntohs(addr.sin_port));
}

}  // namespace kryvane::platform
