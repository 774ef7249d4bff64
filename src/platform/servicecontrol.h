// The system's service control manager: create, delete, start, control
// and query services.
//
// Windows: OpenSCManagerW and the service calls, errors with the system's
// code and text. Linux: there is no service control manager to speak to
// (systemd units are files that an administrator installs and systemctl
// controls), so connectServiceManager fails with an error naming the unit
// file to use instead.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "platform/servicehost.h"

namespace kryvane::platform {

// The unit file that replaces install/remove/start/stop on Linux.
inline constexpr const char* systemdUnitFile = "kryvane-vm-svc.service";

// A new service: its own process, started on demand, errors ignored, run
// as LocalSystem. The binary path is `program` quoted by the Windows
// argument rules, then `args`, each after one blank.
struct ServiceConfig {
  std::string name;
  std::string displayName;
  std::string program;
  std::vector<std::string> args;
};

// What the service manager does when the service's process ends without
// having reported Stopped (a crash, a kill, an exit without a stop), or,
// with `nonZeroExitCounts`, reports Stopped with a non-zero exit code:
// start it again after each pause in turn, the last one for every later
// failure. The failure count starts again after `resetAfter` without one.
struct RecoveryActions {
  std::vector<std::chrono::seconds> restartAfter;
  std::chrono::seconds resetAfter{0};
  bool nonZeroExitCounts = false;
};

// One opened service; closed with the object.
class ServiceHandle {
 public:
  virtual ~ServiceHandle() = default;
  // Marks the service for deletion.
  virtual Error remove() = 0;
  virtual Error start(const std::vector<std::string>& args) = 0;
  // Sends a control; the status the manager answers with.
  virtual Result<ServiceStatus> control(uint32_t cmd) = 0;
  virtual Result<ServiceStatus> query() = 0;
  // The recovery actions, as the manager keeps them.
  virtual Error setRecovery(const RecoveryActions& actions) = 0;
  virtual Result<RecoveryActions> recovery() = 0;
};

// A connection to the service manager; closed with the object.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual Result<std::unique_ptr<ServiceHandle>> open(const std::string& name) = 0;
  virtual Result<std::unique_ptr<ServiceHandle>> create(const ServiceConfig& config) = 0;
};

Result<std::unique_ptr<ServiceManager>> connectServiceManager();

}  // namespace kryvane::platform
