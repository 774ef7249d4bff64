// Who and where the process runs: the machine's host name and the account.
#pragma once

#include <string>

#include "base/result.h"

namespace kryvane::platform {

// The machine's host name.
Result<std::string> hostName();

// The name of the account the process runs as (Windows: DOMAIN\user).
Result<std::string> currentUserName();

}  // namespace kryvane::platform
