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

// MADV_POPULATE_READ (Linux 5.14) fills the page tables in one call; an
// older system takes the pages in as they are touched.
void loadResidentPages(const void* p, size_t n) {
#ifdef MADV_POPULATE_READ
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<uintptr_t>(p) / page * page;
  const uintptr_t end = reinterpret_cast<uintptr_t>(p) + n;
  if (end > start) {
    (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_READ);
  }
#else
  (void)p;
  (void)n;
#endif
}

// MADV_DONTNEED on a mapping of a file drops the process's page table
// entries only; the pages stay in the system's cache. Only whole pages
// inside the range are dropped.
void dropResidentPages(const void* p, size_t n) {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  auto start = reinterpret_cast<uintptr_t>(p);
  uintptr_t end = (start + n) / page * page;
  start = (start + page - 1) / page * page;
  if (end <= start) {
    return;
  }
  (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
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
