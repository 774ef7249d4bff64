// The service control manager learns every state from SetServiceStatus
// (servicehost.cpp): there is nothing more to tell it.
#include "platform/notify.h"

namespace kryvane::platform {

Error notifyServiceManager(std::string_view /*state*/) { return {}; }

}  // namespace kryvane::platform
