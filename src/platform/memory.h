// Hints about memory use.
#pragma once

#include <cstddef>

namespace kryvane::platform {

// Tells the system that [p, p+n) is one large buffer about to be filled in
// order, so it may back it with large pages (far fewer page faults for a
// file of hundreds of MiB). Only a hint: nothing changes when unsupported.
void adviseLargeBuffer(void* p, size_t n);

// Asks the allocator to serve every thread from at most `n` pools. A
// long-running service with a handful of mostly idle threads gains little
// from a pool per thread, and each pool keeps its own free memory resident.
// Affects threads that allocate for the first time after the call; call it
// before starting them.
void limitAllocatorPools(int n);

// Hands memory the allocator holds free back to the system (after a large
// transient use such as a download).
void releaseFreeMemory();

}  // namespace kryvane::platform
