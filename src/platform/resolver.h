// Inside the platform layer: the backend's blocking host look-up, which
// lookupHost runs on a worker thread so that a context can end the wait.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace kryvane::platform::detail {

// The system resolver's answer for `host`, however long it takes; errors
// carry a LookupError payload.
Result<std::vector<std::string>> resolveHost(const std::string& host);

}  // namespace kryvane::platform::detail
