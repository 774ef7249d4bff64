#include "platform/exec.h"

#include "base/text.h"

namespace kryvane::platform {

const Error& errProgramNotFound() {
  static const Error e = Error::sentinel("executable file not found in $PATH");
  return e;
}

Error programNotFound(const std::string& name) { return errProgramNotFound().wrap("exec: " + quote(name)); }

}  // namespace kryvane::platform
