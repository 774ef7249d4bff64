// Notifications to the service manager about the service's state.
#pragma once

#include <string_view>

#include "base/error.h"

namespace kryvane::platform {

// Sends `state` ("READY=1\nSTATUS=running") to the service manager.
// Linux: one datagram to systemd's notification socket named by
// NOTIFY_SOCKET (a path, or an abstract name written with a leading "@");
// without that variable it does nothing. Windows: nothing, the service
// control manager learns the states from the status reports.
Error notifyServiceManager(std::string_view state);

}  // namespace kryvane::platform
