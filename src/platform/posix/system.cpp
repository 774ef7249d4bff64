/*
 * Asks the system for the host name and for the name of the account behind the process's effective
 * user id.
 */
#include "platform/system.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "platform/posix/errno_text.h"

namespace kryvane::platform {

Result<std::string> hostName() {
  std::string buf(HOST_NAME_MAX + 1, '\0');
  if (::gethostname(buf.data(), buf.size()) != 0) {
    return Error(errnoText(errno)).wrap("gethostname");
  }
  buf.resize(buf.find('\0') == std::string::npos ? buf.size() : buf.find('\0'));
  return buf;
}

Result<std::string> currentUserName() {
  uid_t uid = ::geteuid();
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int rc = 0;
  // ERANGE means the buffer is too short: it doubles, 16384 to 32768 and so on, and at 1 MiB or
  // more ERANGE is returned as an error.
  while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1U << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0) {
    return Error(errnoText(rc)).wrap("getpwuid_r");
  }
  // A missing entry leaves rc at 0; only the null result shows it.
  if (found == nullptr) {
    return Error("user: unknown userid " + std::to_string(uid));
  }
  return std::string(pw.pw_name);
}

}  // namespace kryvane::platform
