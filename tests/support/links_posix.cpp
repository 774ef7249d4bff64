#include "support/links.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kryvane::testsupport {

std::string makeSymlink(const std::string& target, const std::string& link, bool /*directory*/) {
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    return std::strerror(errno);  // NOLINT(concurrency-mt-unsafe): tests make links from one thread
  }
  return "";
}

}  // namespace kryvane::testsupport
