#include "platform/stdhandles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kryvane::platform {

void reserveStandardHandles() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one, since the lower ones are taken.
    const int got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got >= 0 && got != fd) {
      (void)::dup2(got, fd);
      (void)::close(got);
    }
  }
}

}  // namespace kryvane::platform
