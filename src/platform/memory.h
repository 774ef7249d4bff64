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

// Brings the pages of [p, p+n), part of a read-only file mapping, in at
// once (one call instead of a fault per page), as they are about to be
// read in order. Only a hint: nothing changes when unsupported.
void loadResidentPages(const void* p, size_t n);

// Takes the pages of [p, p+n), part of a read-only file mapping, out of
// the process's resident set: the next touch reads them from the file (the
// system's cache) again. Only a hint: nothing changes when unsupported.
void dropResidentPages(const void* p, size_t n);

// Hands memory the allocator holds free back to the system (after a large
// transient use such as a download).
void releaseFreeMemory();

}  // namespace kryvane::platform
