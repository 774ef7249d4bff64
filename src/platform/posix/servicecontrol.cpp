/*
 * Connecting to a service manager always fails here, with an error that names the systemd unit to
 * install instead.
 */
#include <fmt/format.h>

#include "platform/servicecontrol.h"

namespace kryvane::platform {

Result<std::unique_ptr<ServiceManager>> connectServiceManager() {
  return Error(fmt::format(
      "this system has no service control manager to speak to: install the systemd unit {0} (packaging/{0}) "
      "and use systemctl to enable, start, stop or disable it",
      systemdUnitFile));
}

}  // namespace kryvane::platform
