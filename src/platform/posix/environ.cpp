/*
 * Reads and changes the process environment through the C library.
 */
#include <cstdlib>

#include "platform/environ.h"

extern char** environ;

namespace kryvane::platform {

std::vector<std::string> environment() {
  std::vector<std::string> out;
  // A null pointer ends the table; environ itself can be null, after clearenv for instance, which
  // gives an empty list.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    out.emplace_back(*e);
  }
  return out;
}

void setEnv(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): documented as such
}

void unsetEnv(const std::string& name) {
  ::unsetenv(name.c_str());  // NOLINT(concurrency-mt-unsafe): documented as such
}

}  // namespace kryvane::platform
