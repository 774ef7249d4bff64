// sd_notify's protocol, written out: one datagram on a unix socket.
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/notify.h"
#include "platform/posix/errno_text.h"
#include "platform/posix/fd.h"

namespace kryvane::platform {

Error notifyServiceManager(std::string_view state) {
  // The environment is not changed while the program runs.
  const char* env = std::getenv("NOTIFY_SOCKET");  // NOLINT(concurrency-mt-unsafe)
  if (env == nullptr || *env == '\0') {
    return {};
  }
  std::string path(env);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if ((path[0] != '/' && path[0] != '@') || path.size() > sizeof addr.sun_path) {
    return Error("NOTIFY_SOCKET is neither an absolute path nor an abstract name that fits a socket address");
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (path[0] == '@') {
    addr.sun_path[0] = '\0';  // an abstract name: no terminating zero counts
  } else if (path.size() < sizeof addr.sun_path) {
    len += 1;
  }
  Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    return Error(errnoText(errno)).wrap("notification socket");
  }
  ssize_t n =
      ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), len);
  if (n < 0) {
    return Error(errnoText(errno)).wrap("notify " + path);
  }
  return {};
}

}  // namespace kryvane::platform
