// Which system the program was built for, for the few tests whose subject
// exists on one system only (they skip with the reason on the other).
// Product code never branches on it: behaviour that differs lives in the
// backends.
#pragma once

namespace kryvane::platform {

#ifdef _WIN32
inline constexpr bool builtForWindows = true;
#else
inline constexpr bool builtForWindows = false;
#endif

}  // namespace kryvane::platform
