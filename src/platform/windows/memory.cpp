#include "platform/memory.h"

namespace kryvane::platform {

// Large pages on Windows need the "lock pages in memory" privilege and an
// allocation made for them (VirtualAlloc with MEM_LARGE_PAGES); an existing
// buffer cannot be moved onto them, so there is nothing to hint.
void adviseLargeBuffer(void* /*p*/, size_t /*n*/) {}

}  // namespace kryvane::platform
