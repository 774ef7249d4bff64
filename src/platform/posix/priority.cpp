/*
 * Raising the priority does nothing here and always reports success.
 */
#include "platform/priority.h"

namespace kryvane::platform {

Error raiseProcessPriority() { return {}; }

}  // namespace kryvane::platform
