// The type of the exception in flight: a matter of the compiler's C++ ABI
// (GCC's, on Linux and under MinGW alike), not of the system.
#include "platform/stacktrace.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace kryvane::platform {

std::string currentExceptionTypeName() {
  const std::type_info* t = abi::__cxa_current_exception_type();
  if (t == nullptr) {
    return "unknown";
  }
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> d(abi::__cxa_demangle(t->name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(t->name());
}

}  // namespace kryvane::platform
