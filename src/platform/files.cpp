#include "platform/files.h"

namespace kryvane::platform {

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
