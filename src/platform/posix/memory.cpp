#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "platform/memory.h"

namespace kryvane::platform {

void adviseLargeBuffer(void* p, size_t n) {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  auto start = reinterpret_cast<uintptr_t>(p);
  uintptr_t end = start + n;
  start = (start + page - 1) / page * page;  // madvise wants whole pages
  if (end <= start) {
    return;
  }
  (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

// glibc makes up to eight arenas per core, one for each thread that meets
// contention; M_ARENA_MAX caps them. Called before the threads it concerns
// start (mallopt is marked unsafe only against concurrent tuning).
void limitAllocatorPools(int n) {
  (void)::mallopt(M_ARENA_MAX, n);  // NOLINT(concurrency-mt-unsafe)
}

// malloc_trim returns the free pages of every arena, not only the heap's top.
void releaseFreeMemory() { (void)::malloc_trim(0); }

}  // namespace kryvane::platform
