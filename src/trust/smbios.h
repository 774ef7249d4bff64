// The VM's identity: the system UUID of the SMBIOS System Information
// structure (type 1), printed as an upper-case UUID text.
//
// The structure walk and the UUID decoding are pure functions over the raw
// block (see platform/smbios.h for its layout); GetSystemUUID reads the
// block through the platform layer.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kryvane::trust {

enum class ByteOrder { BigEndian, LittleEndian };

// The 16-byte UUID field split into its parts.
struct parsedUUID {
  uint32_t TimeLow = 0;
  uint16_t TimeMid = 0;
  uint16_t TimeHiAndVersion = 0;
  uint8_t ClockSeqHiAndReserved = 0;
  uint8_t ClockSeqLow = 0;
  std::array<uint8_t, 6> Node{};

  // "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X"
  [[nodiscard]] std::string String() const;
};

// Splits exactly 16 bytes; the first three fields are read in `bo`.
Result<parsedUUID> parseUUID(std::span<const uint8_t> data, ByteOrder bo);

// One structure of the table. The views point into the walked table.
struct SMBIOSStructure {
  uint8_t type = 0;
  uint8_t length = 0;  // formatted area including the 4-byte header
  uint16_t handle = 0;
  std::span<const uint8_t> formatted;  // the formatted area after the header
  std::vector<std::string_view> strings;
};

// Walks the structure table up to and including the end-of-table structure
// (type 127); running out of data before it is an error.
Result<std::vector<SMBIOSStructure>> walkSMBIOSTable(std::span<const uint8_t> table);

// The UUID text from a raw block (layout in platform/smbios.h).
Result<std::string> systemUUIDFromRaw(std::span<const uint8_t> raw);

// The system UUID of this machine.
Result<std::string> GetSystemUUID();

}  // namespace kryvane::trust
