#include "platform/smbios.h"

#include "platform/windows/win.h"

namespace kryvane::platform {

namespace {
// Far above any real table (a few KiB); a bound on what is allocated.
constexpr UINT kMaxTable = 16u << 20;
}  // namespace

Result<Bytes> rawSMBIOSData() {
  constexpr DWORD rsmb = 'R' << 24 | 'S' << 16 | 'M' << 8 | 'B';
  UINT size = ::GetSystemFirmwareTable(rsmb, 0, nullptr, 0);
  if (size == 0) {
    return win::systemError(::GetLastError()).wrap("GetSystemFirmwareTable");
  }
  if (size > kMaxTable) {
    return Error("SMBIOS structure table is too large");
  }
  Bytes raw(size);
  UINT got = ::GetSystemFirmwareTable(rsmb, 0, raw.data(), size);
  if (got == 0) {
    return win::systemError(::GetLastError()).wrap("GetSystemFirmwareTable");
  }
  if (got > size) {
    return Error("SMBIOS structure table changed size while being read");
  }
  raw.resize(got);
  return raw;
}

}  // namespace kryvane::platform
