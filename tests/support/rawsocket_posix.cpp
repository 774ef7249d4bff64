/*
 * Carries out the raw socket calls with poll and the POSIX socket functions. The listener blocks
 * while accepted sockets do not, so callers wait for readiness first and take `wouldBlock` as a
 * reason to wait again.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include "support/rawsocket.h"

namespace kryvane::testsupport::rawsocket {

namespace {
int fdOf(Sock s) { return static_cast<int>(s); }
bool waitFor(Sock s, short events, int ms) {
  pollfd p{fdOf(s), events, 0};
  // A hang-up or socket error also counts as ready, and the next receive or send then reports it;
  // a timeout (0) or a failed poll (-1) gives false.
  return ::poll(&p, 1, ms) > 0;
}
long result(long n) { return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? wouldBlock : n; }
}  // namespace

Sock listenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return invalid;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The zeroed address asks for port 0, so the kernel picks a free one, and getsockname writes it
  // back into `addr`.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return invalid;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

bool waitReadable(Sock s, int ms) { return waitFor(s, POLLIN, ms); }
bool waitWritable(Sock s, int ms) { return waitFor(s, POLLOUT, ms); }

Sock accept(Sock listener) {
  int fd = ::accept4(fdOf(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  return fd < 0 ? invalid : fd;
}

long receive(Sock s, char* buf, size_t n) { return result(::recv(fdOf(s), buf, n, 0)); }
long send(Sock s, const char* data, size_t n) { return result(::send(fdOf(s), data, n, MSG_NOSIGNAL)); }
void shutdownBoth(Sock s) { ::shutdown(fdOf(s), SHUT_RDWR); }
void close(Sock s) { ::close(fdOf(s)); }

}  // namespace kryvane::testsupport::rawsocket
