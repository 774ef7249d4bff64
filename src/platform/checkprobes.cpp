// What checkprobes.h gives the same way on every system.
#include "platform/checkprobes.h"

namespace kryvane::platform {

bool sameFile(const PathInfo& a, const PathInfo& b) { return a.volume == b.volume && a.fileID == b.fileID; }

const Error& errExist() {
  static const Error e = Error::sentinel("file exists");
  return e;
}

}  // namespace kryvane::platform
