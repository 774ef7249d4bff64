#include "platform/signals.h"

namespace kryvane::platform {

// Windows has neither SIGPIPE nor SIGCHLD: a write to a closed pipe fails
// with ERROR_NO_DATA, and a child's exit code is kept while its handle is open.
void setUpProcessSignals() {}

}  // namespace kryvane::platform
