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

}  // namespace kryvane::platform
