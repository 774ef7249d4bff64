/*
 * Builds one block of SMBIOS data from two files in a directory: an eight-byte header, then the
 * structure table unchanged. The entry point file is read and parsed first, since it alone gives
 * the version for the header; if it cannot be read or parsed, the table is not read.
 * KRYVANE_DMI_DIR replaces the sysfs directory when it is set and not empty.
 */
#include "platform/smbios.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace kryvane::platform {

namespace {

struct Version {
  uint8_t major = 0;
  uint8_t minor = 0;
  uint8_t revision = 0;
};

// The version from an entry point: "_SM3_" (64-bit) carries major, minor
// and the document revision; "_SM_" (32-bit) major and minor; the legacy
// "_DMI_" anchor a BCD revision.
Result<Version> entryPointVersion(std::string_view ep) {
  // Callers check the size before they use this, as operator[] checks no bounds. The cast keeps
  // bytes from 0x80 up positive where char is signed.
  auto at = [&](size_t i) { return static_cast<uint8_t>(ep[i]); };
  if (ep.starts_with("_SM3_")) {
    if (ep.size() < 0x18) {
      return Error("64-bit SMBIOS entry point is truncated");
    }
    return Version{at(0x07), at(0x08), at(0x09)};
  }
  if (ep.starts_with("_SM_")) {
    if (ep.size() < 0x1F) {
      return Error("32-bit SMBIOS entry point is truncated");
    }
    return Version{at(0x06), at(0x07), 0};
  }
  if (ep.starts_with("_DMI_")) {
    if (ep.size() < 0x0F) {
      return Error("legacy DMI entry point is truncated");
    }
    // One digit per half byte: 0x24 gives major 2, minor 4.
    uint8_t bcd = at(0x0E);
    return Version{static_cast<uint8_t>(bcd >> 4), static_cast<uint8_t>(bcd & 0x0F), 0};
  }
  return Error("unrecognised SMBIOS entry point anchor");
}

}  // namespace

Result<Bytes> rawSMBIOSData() {
  // The environment is not changed while the program runs.
  const char* env = std::getenv("KRYVANE_DMI_DIR");  // NOLINT(concurrency-mt-unsafe)
  std::string dir = env != nullptr && *env != '\0' ? env : "/sys/firmware/dmi/tables";
  Result<std::string> ep = readFile(dir + "/smbios_entry_point");
  if (!ep) {
    return ep.error().wrap("failed to read SMBIOS entry point");
  }
  Result<Version> v = entryPointVersion(*ep);
  if (!v) {
    return v.error();
  }
  Result<std::string> table = readFile(dir + "/DMI");
  if (!table) {
    return table.error().wrap("failed to read SMBIOS structure table");
  }
  // Leaves room for the header, so that the whole block's size also fits in 32 bits.
  if (table->size() > UINT32_MAX - 8) {
    return Error("SMBIOS structure table is too large");
  }
  auto len = static_cast<uint32_t>(table->size());
  Bytes raw;
  raw.reserve(8 + table->size());
  raw.push_back(0);
  raw.push_back(v->major);
  raw.push_back(v->minor);
  raw.push_back(v->revision);
  // Length of the table without the header, lowest byte first: 0x1234 is stored as 34 12 00 00.
  for (int shift = 0; shift < 32; shift += 8) {
    raw.push_back(static_cast<uint8_t>(len >> shift));
  }
  raw.insert(raw.end(), table->begin(), table->end());
  return raw;
}

}  // namespace kryvane::platform
