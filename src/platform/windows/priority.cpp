#include "platform/priority.h"

#include "platform/windows/win.h"

namespace kryvane::platform {

// A priority class is not inherited: children start at normal priority
// unless they are given a class of their own.
Error raiseProcessPriority() {
  if (::SetPriorityClass(::GetCurrentProcess(), HIGH_PRIORITY_CLASS) == 0) {
    return win::systemError(::GetLastError()).wrap("SetPriorityClass");
  }
  return {};
}

}  // namespace kryvane::platform
