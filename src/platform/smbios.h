// SMBIOS: the firmware's raw System Management BIOS data.
#pragma once

#include "base/bytes.h"
#include "base/result.h"

namespace kryvane::platform {

// The raw SMBIOS block in the layout of Windows' GetSystemFirmwareTable
// ('RSMB', 0), little-endian:
//   0 calling method (0), 1 major version, 2 minor version, 3 DMI revision,
//   4..7 length of the structure table, 8.. the structure table.
// Windows asks the firmware-table call. Linux assembles the same block from
// the directory $KRYVANE_DMI_DIR (default /sys/firmware/dmi/tables):
// smbios_entry_point gives the version (the 32-bit "_SM_", 64-bit "_SM3_"
// or legacy "_DMI_" entry point) and DMI holds the table.
Result<Bytes> rawSMBIOSData();

}  // namespace kryvane::platform
