/*
 * Carries out the raw socket calls with Winsock. listenLoopback starts Winsock, so it has to come
 * before the other calls, which rely on that. Accepted sockets are made non-blocking, and
 * WSAEWOULDBLOCK becomes `wouldBlock`, so callers can wait with a limit and try again.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>

#include "support/rawsocket.h"

namespace kryvane::testsupport::rawsocket {

namespace {

SOCKET sockOf(Sock s) { return static_cast<SOCKET>(s); }

bool waitFor(Sock s, short events, int ms) {
  WSAPOLLFD p{sockOf(s), events, 0};
  return ::WSAPoll(&p, 1, ms) > 0;
}

// Winsock needs starting once per process; it stays up until exit.
bool started() {
  // A static local is initialised once even when threads race here; a failed start is remembered
  // too and not retried.
  static const bool ok = [] {
    WSADATA d;
    return ::WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  return ok;
}

// Winsock takes lengths as int: a larger size is cut to INT_MAX, and the caller sees a partial
// transfer.
int clampLen(size_t n) { return static_cast<int>(std::min<size_t>(n, INT_MAX)); }
// Other failures pass through as SOCKET_ERROR, which is -1, the value the header promises.
long result(int n) { return n == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK ? wouldBlock : n; }

}  // namespace

Sock listenLoopback(int& port) {
  if (!started()) return invalid;
  // A child process that inherited the handle could keep the port open after this process closes
  // it.
  SOCKET fd = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (fd == INVALID_SOCKET) return invalid;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::closesocket(fd);
    return invalid;
  }
  // The port went in as 0, and getsockname has put the one the system chose into `addr`.
  port = ntohs(addr.sin_port);
  return static_cast<Sock>(fd);
}

bool waitReadable(Sock s, int ms) { return waitFor(s, POLLRDNORM, ms); }
bool waitWritable(Sock s, int ms) { return waitFor(s, POLLWRNORM, ms); }

Sock accept(Sock listener) {
  SOCKET fd = ::accept(sockOf(listener), nullptr, nullptr);
  if (fd == INVALID_SOCKET) return invalid;
  u_long nonBlocking = 1;
  // A socket that stayed blocking could hold its thread in a send for good, so a failed switch
  // gives the connection up.
  if (::ioctlsocket(fd, static_cast<long>(FIONBIO), &nonBlocking) != 0) {
    ::closesocket(fd);
    return invalid;
  }
  return static_cast<Sock>(fd);
}

long receive(Sock s, char* buf, size_t n) { return result(::recv(sockOf(s), buf, clampLen(n), 0)); }
long send(Sock s, const char* data, size_t n) { return result(::send(sockOf(s), data, clampLen(n), 0)); }
void shutdownBoth(Sock s) { ::shutdown(sockOf(s), SD_BOTH); }
void close(Sock s) { ::closesocket(sockOf(s)); }

}  // namespace kryvane::testsupport::rawsocket
