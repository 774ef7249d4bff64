// Inside the windows backend: the records that ChangeServiceConfig2W takes
// for a service's recovery actions.
#pragma once

#include <vector>

#include "platform/servicecontrol.h"
#include "platform/windows/win.h"

namespace kryvane::platform {

// SERVICE_CONFIG_FAILURE_ACTIONS (one SC_ACTION_RESTART per pause, in
// milliseconds; the reset period in seconds; no reboot message, no command)
// and SERVICE_CONFIG_FAILURE_ACTIONS_FLAG. Not copyable: `actions` points
// into `steps`.
struct FailureActionsRecord {
  explicit FailureActionsRecord(const RecoveryActions& r);
  FailureActionsRecord(const FailureActionsRecord&) = delete;
  FailureActionsRecord& operator=(const FailureActionsRecord&) = delete;

  std::vector<SC_ACTION> steps;
  SERVICE_FAILURE_ACTIONSW actions{};
  SERVICE_FAILURE_ACTIONS_FLAG flag{};
};

}  // namespace kryvane::platform
