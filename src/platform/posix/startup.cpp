#include "platform/startup.h"

namespace kryvane::platform {

// userenv.dll exists only on Windows; nothing to register here.
void registerSystemLibraries() {}

}  // namespace kryvane::platform
