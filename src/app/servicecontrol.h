// The administrator's service commands: install, remove, start and stop
// the service through the system's service control manager, and register
// the event source that the service host writes under.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "platform/servicecontrol.h"
#include "platform/servicehost.h"

namespace kryvane::app {

// Absolute path of the running executable.
Result<std::string> exePath();

// The service's recovery: started again 5 s, 30 s and 60 s after a failure
// (60 s for every later one), the count reset after a day without one; a
// stop with a non-zero exit code counts as a failure. A preregistered
// restart ends the process without a stop and relies on it.
platform::RecoveryActions serviceRecovery();

// Creates the service `name` (own process, started on demand, errors
// ignored, LocalSystem), its binary path the quoted executable path
// followed by "is auto-started", sets its recovery actions (a refusal is
// logged as a warning: the service works without them) and registers its
// event source; when the registration fails the service is deleted again.
Error InstallService(const std::string& name, const std::string& displayName);
// Marks the service for deletion, then removes its event source.
Error RemoveService(const std::string& name);
// Starts the service with the start parameters "is" and "manual-started";
// does not wait for it to run.
Error StartService(const std::string& name);

// How long ControlService waits for the state, and how often it asks.
struct ControlTiming {
  std::chrono::milliseconds deadline{10000};
  std::chrono::milliseconds poll{300};
};
// Sends `control` and waits until the service reports `state`.
Error ControlService(const std::string& name, platform::ServiceCmd control, platform::ServiceState state,
                     ControlTiming timing = {});

}  // namespace kryvane::app
