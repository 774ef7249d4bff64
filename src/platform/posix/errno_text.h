// The text of an errno value, safe to call from any thread (strerror is not).
#pragma once

#include <cstring>
#include <string>

namespace kryvane::platform {

inline std::string errnoText(int code) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  return ::strerror_r(code, buf, sizeof buf);
}

}  // namespace kryvane::platform
