#include "platform/stdhandles.h"

namespace kryvane::platform {

// Handles are not numbered in order: a missing standard handle is never
// handed to another object, and the standard writers refuse to write to it.
void reserveStandardHandles() {}

}  // namespace kryvane::platform
