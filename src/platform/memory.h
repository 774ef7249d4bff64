// Hints about memory use.
#pragma once

#include <cstddef>

namespace kryvane::platform {

// Tells the system that [p, p+n) is one large buffer about to be filled in
// order, so it may back it with large pages (far fewer page faults for a
// file of hundreds of MiB). Only a hint: nothing changes when unsupported.
void adviseLargeBuffer(void* p, size_t n);

}  // namespace kryvane::platform
