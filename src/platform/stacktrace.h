// A readable stack trace of the calling thread.
#pragma once

#include <string>

namespace kryvane::platform {

// The calling thread's stack, innermost frame first, one frame per line
// ("#N function+offset (module)" as far as the symbols tell), leaving out
// the `skip` innermost frames besides this function's own. At most 64
// frames.
std::string stackTrace(int skip = 0);

// The readable type name of the exception being handled ("std::runtime_error");
// "unknown" outside a handler.
std::string currentExceptionTypeName();

}  // namespace kryvane::platform
