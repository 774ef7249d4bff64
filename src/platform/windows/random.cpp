#include "platform/random.h"

#include <algorithm>
#include <climits>

#include <fmt/format.h>

#include "platform/windows/win.h"

// bcrypt.h needs windows.h (through win.h) first.
#include <bcrypt.h>

namespace kryvane::platform {

// BCryptGenRandom with the system's preferred generator (no algorithm
// handle to open); it takes a ULONG count, so a larger buffer is filled in
// pieces.
Error randomBytes(std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    const auto n = static_cast<ULONG>(std::min<size_t>(buf.size() - done, ULONG_MAX));
    NTSTATUS status = ::BCryptGenRandom(nullptr, buf.data() + done, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) {
      return Error(fmt::format("BCryptGenRandom: status 0x{:08X}", static_cast<unsigned long>(status)));
    }
    done += n;
  }
  return {};
}

}  // namespace kryvane::platform
