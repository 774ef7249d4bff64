// Inside the platform layer: a command run with its combined output, with
// this process's environment (runCombinedOutput, process.h) or one of its
// own (runCombinedOutputEnv, environ.h).
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "platform/process.h"

namespace kryvane::platform::detail {

// Starts with this process's environment (env == nullptr) or the given one.
CombinedOutput runCombined(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                           const std::string& workDir, const std::vector<std::string>* env);

}  // namespace kryvane::platform::detail
