// winsock2 must come before windows.h (which iphlpapi.h includes).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>

#include <algorithm>
#include <memory>

#include "platform/ifaddr.h"
#include "platform/net.h"
#include "platform/resolver.h"
#include "platform/windows/win.h"

namespace kryvane::platform {

namespace {

// Winsock is started once for the process and left running.
bool winsockReady() {
  // The static is initialised by the first call, even when several threads arrive together. A
  // failed start is remembered too: later calls return false without trying again.
  static const bool ok = [] {
    WSADATA d{};
    return ::WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  return ok;
}

// Numeric text of an IPv4 or IPv6 address. Another family, or a failed conversion, gives an empty
// string, which `resolveHost` skips. Only the address bytes are passed on, so an IPv6 scope id
// does not appear in the text.
std::string addressText(const sockaddr* sa) {
  wchar_t buf[INET6_ADDRSTRLEN] = {};
  const void* src = nullptr;
  if (sa->sa_family == AF_INET) {
    src = &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
  } else if (sa->sa_family == AF_INET6) {
    src = &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
  } else {
    return {};
  }
  if (::InetNtopW(sa->sa_family, src, buf, INET6_ADDRSTRLEN) == nullptr) return {};
  return win::narrow(buf);
}

}  // namespace

Result<std::vector<std::string>> detail::resolveHost(const std::string& host) {
  if (!winsockReady()) {
    return Error::withPayload(LookupError{false, 0}, "lookup " + host + ": winsock did not start");
  }
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* res = nullptr;
  int rc = ::GetAddrInfoW(win::widen(host).c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    LookupError le;
    le.code = rc;
    // WSANO_DATA: the name exists without addresses of the asked kind.
    le.notFound = rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA;
    std::string text = le.notFound ? "no such host" : win::errorText(static_cast<DWORD>(rc));
    return Error::withPayload(le, "lookup " + host + ": " + text);
  }
  // Taken over only after the error check, since a failed lookup leaves no list to free.
  std::unique_ptr<ADDRINFOW, decltype(&::FreeAddrInfoW)> guard(res, &::FreeAddrInfoW);
  std::vector<std::string> out;
  for (ADDRINFOW* a = res; a != nullptr; a = a->ai_next) {
    std::string text = addressText(a->ai_addr);
    // Duplicates are dropped but the resolver's order is kept, so the first entry stays its first
    // choice.
    if (!text.empty() && std::find(out.begin(), out.end(), text) == out.end()) {
      out.push_back(std::move(text));
    }
  }
  return out;
}

Result<std::vector<InterfaceAddress>> interfaceAddresses() {
  constexpr ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // `rc` starts as an overflow to enter the loop. A call that finds the buffer too small writes
  // the size it needs into `size`, and the next round allocates that. Adapters may appear between
  // two calls, hence more than one retry; a fourth overflow is returned as an error.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc == ERROR_NO_DATA) return std::vector<InterfaceAddress>{};
  if (rc != ERROR_SUCCESS) {
    return win::systemError(rc).wrap("GetAdaptersAddresses");
  }
  std::vector<InterfaceAddress> out;
  // The records and the addresses they point to lie inside `buf`, which must stay untouched during
  // the walk.
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    // IfIndex is zero on an adapter without IPv4.
    unsigned index = a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr) continue;
      detail::appendInterfaceAddress(out, index, sa);
    }
  }
  detail::sortByInterface(out);
  return out;
}

// Winsock has codes of its own (WSAECONNREFUSED is not ECONNREFUSED).
bool isSocketError(long code, std::errc condition) {
  struct Pair {
    long wsa;
    std::errc condition;
  };
  static constexpr Pair kCodes[] = {
      {WSAECONNREFUSED, std::errc::connection_refused}, {WSAEHOSTUNREACH, std::errc::host_unreachable},
      {WSAENETUNREACH, std::errc::network_unreachable}, {WSAETIMEDOUT, std::errc::timed_out},
      {WSAECONNRESET, std::errc::connection_reset},     {WSAECONNABORTED, std::errc::connection_aborted},
      {WSAENETRESET, std::errc::network_reset},         {WSAESHUTDOWN, std::errc::broken_pipe},
  };
  for (const Pair& p : kCodes) {
    // Each code stands in the table once, so its first match settles the answer: WSAETIMEDOUT is
    // true for `timed_out` and false for `connection_reset`.
    if (p.wsa == code) return p.condition == condition;
  }
  return false;
}

Result<int> freeLoopbackPort() {
  if (!winsockReady()) return Error("socket: winsock did not start");
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    return win::systemError(static_cast<DWORD>(::WSAGetLastError())).wrap("socket");
  }
  // The port stays zero, which lets the system choose a free one; getsockname then writes the
  // chosen port into `addr`.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The error is read before closesocket, which may replace it.
    Error e = win::systemError(static_cast<DWORD>(::WSAGetLastError())).wrap("bind 127.0.0.1:0");
    ::closesocket(s);
    return e;
  }
  ::closesocket(s);
  // The port is in network byte order: 8080 (0x1F90) would read as 36895 (0x901F) unconverted.
  // With the socket closed nothing reserves it, so it was free only at this moment.
  return static_cast<int>(ntohs(addr.sin_port));
}

}  // namespace kryvane::platform
