#include "supervisor/runner.h"

namespace kryvane::supervisor {

bool isTransientExecErr(const Error&) { return false; }

RunOutcome runController(const Context&, const std::shared_ptr<platform::Process>&, std::string_view,
                         std::chrono::milliseconds) {
  return {execResult::execResultFailed, Error("not implemented")};
}

}  // namespace kryvane::supervisor
