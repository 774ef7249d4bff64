#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

#include "platform/posix/errno_text.h"

namespace kryvane::platform {

// getrandom(2) reads the kernel's generator (the urandom source), waiting
// only until it has been seeded once at boot. A large request may come
// back short, and a signal may cut a wait short: both are retried.
Error randomBytes(std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::getrandom(buf.data() + done, buf.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Error(errnoText(errno)).wrap("getrandom");
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace kryvane::platform
