// The text of an errno value, safe to call from any thread (strerror is not).
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kryvane::platform {

inline std::string errnoText(int code) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  return ::strerror_r(code, buf, sizeof buf);
}

// "op path: <system text>" in lower case, carrying errNotExist() or
// errPermission() for those classes (files.h).
Error osError(std::string_view op, const std::string& path, int code);

}  // namespace kryvane::platform
