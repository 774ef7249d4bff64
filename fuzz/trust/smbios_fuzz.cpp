// Fuzzes the SMBIOS raw-block checks, the structure walk and the UUID
// decoding with arbitrary raw blocks.
#include <cstddef>
#include <cstdint>
#include <string>

#include "trust/smbios.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kryvane::Result<std::string> uuid = kryvane::trust::systemUUIDFromRaw(std::span<const uint8_t>(data, size));
  if (uuid && uuid->size() != 36) {
    __builtin_trap();
  }
  auto walked = kryvane::trust::walkSMBIOSTable(std::span<const uint8_t>(data, size));
  if (walked) {
    for (const auto& s : *walked) {
      for (std::string_view str : s.strings) {
        // The views must lie inside the input.
        if (reinterpret_cast<const uint8_t*>(str.data()) < data ||
            reinterpret_cast<const uint8_t*>(str.data()) + str.size() > data + size) {
          __builtin_trap();
        }
      }
    }
  }
  return 0;
}
