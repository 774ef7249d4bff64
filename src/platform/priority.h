// The scheduling priority of the service process.
#pragma once

#include "base/error.h"

namespace kryvane::platform {

// Raises the priority of this process without passing it on to the
// processes it starts. Windows: HIGH_PRIORITY_CLASS (children start at
// normal priority). Linux: nothing, because a nice value is inherited by
// every child and the controller must run at normal priority.
Error raiseProcessPriority();

}  // namespace kryvane::platform
