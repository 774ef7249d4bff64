#include "platform/memory.h"

#include "platform/windows/win.h"

namespace kryvane::platform {

// Large pages on Windows need the "lock pages in memory" privilege and an
// allocation made for them (VirtualAlloc with MEM_LARGE_PAGES); an existing
// buffer cannot be moved onto them, so there is nothing to hint.
void adviseLargeBuffer(void* /*p*/, size_t /*n*/) {}

// The C runtime allocates from the one process heap, which all threads
// share already.
void limitAllocatorPools(int /*n*/) {}

// Coalesces the process heap's free blocks and decommits the large ones.
void releaseFreeMemory() { (void)::HeapCompact(::GetProcessHeap(), 0); }

}  // namespace kryvane::platform
