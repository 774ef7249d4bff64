// What files.h gives the same way on every system: the error sentinels, the
// pieces of a path (at the backend's separators, paths.h) and whole-file
// reads on top of readFileInSteps.
#include "platform/files.h"

#include "platform/paths.h"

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

std::string detail::dirOf(const std::string& path) {
  auto slash = path.find_last_of(pathSeparators());
  if (slash == std::string::npos) return ".";
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

std::string detail::baseOf(const std::string& path) {
  auto slash = path.find_last_of(pathSeparators());
  return slash == std::string::npos ? path : path.substr(slash + 1);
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
