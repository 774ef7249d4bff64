// What files.h gives the same way on every system: the error sentinels and
// whole-file reads on top of readFileInSteps.
#include "platform/files.h"

namespace kryvane::platform {

const Error& errNotExist() {
  static const Error e = Error::sentinel("file does not exist");
  return e;
}

const Error& errPermission() {
  static const Error e = Error::sentinel("permission denied");
  return e;
}

const Error& errNotRegular() {
  static const Error e = Error::sentinel("is not a regular file");
  return e;
}

Result<std::string> readFile(const std::string& path) {
  std::string out;
  Error e = readFileInSteps(path, size_t{64} * 1024, [&](std::string_view piece) {
    out.append(piece);
    return Error{};
  });
  if (e) return e;
  return out;
}

}  // namespace kryvane::platform
