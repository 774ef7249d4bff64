/*
 * Extracts the machine's system UUID as text from the raw SMBIOS data the platform supplies. The
 * raw bytes pass through a header check, a walk that splits the table into structures, the choice
 * of the first system information structure, and the decoding and formatting of its 16 UUID bytes.
 * The structures' formatted areas are views into the raw buffer, so that buffer must outlive them.
 */
#include "trust/smbios.h"

#include <fmt/format.h>

#include "platform/smbios.h"

namespace kryvane::trust {

namespace {

constexpr uint8_t kSystemInformation = 1;
constexpr uint8_t kEndOfTable = 127;
constexpr size_t kUUIDOffset = 4;  // structure offset 08h, after the 4-byte header

const char* const kUnexpectedEnd = "unexpected end of data";

// Needs at least 4 bytes. The bytes are widened before shifting, because a byte of 0x80 or more
// shifted by 24 would not fit a signed int.
uint32_t read32(std::span<const uint8_t> b, ByteOrder bo) {
  if (bo == ByteOrder::BigEndian) {
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
  }
  return (uint32_t{b[3]} << 24) | (uint32_t{b[2]} << 16) | (uint32_t{b[1]} << 8) | uint32_t{b[0]};
}

uint16_t read16(std::span<const uint8_t> b, ByteOrder bo) {
  if (bo == ByteOrder::BigEndian) {
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
  }
  return static_cast<uint16_t>((b[1] << 8) | b[0]);
}

}  // namespace

// Fixed widths keep leading zeros: a TimeLow of 0x1A prints as 0000001A.
std::string parsedUUID::String() const {
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", TimeLow, TimeMid,
                     TimeHiAndVersion, ClockSeqHiAndReserved, ClockSeqLow, Node[0], Node[1], Node[2], Node[3], Node[4],
                     Node[5]);
}

// The byte order affects only the first three fields. Bytes 33 22 11 00 55 44 77 66 print as
// 00112233-4455-6677 in little-endian and 33221100-5544-7766 in big-endian; the last eight keep
// their order.
Result<parsedUUID> parseUUID(std::span<const uint8_t> data, ByteOrder bo) {
  if (data.size() != 16) {
    return errorf("expected 16 bytes for UUID, got {}", data.size());
  }
  parsedUUID u;
  u.TimeLow = read32(data.subspan(0, 4), bo);
  u.TimeMid = read16(data.subspan(4, 2), bo);
  u.TimeHiAndVersion = read16(data.subspan(6, 2), bo);
  u.ClockSeqHiAndReserved = data[8];
  u.ClockSeqLow = data[9];
  for (size_t i = 0; i < 6; ++i) {
    u.Node[i] = data[10 + i];
  }
  return u;
}

// Succeeds only on reaching the end-of-table structure, which is included in the result; bytes
// after it are ignored.
Result<std::vector<SMBIOSStructure>> walkSMBIOSTable(std::span<const uint8_t> table) {
  std::vector<SMBIOSStructure> out;
  size_t pos = 0;
  const size_t n = table.size();
  for (;;) {
    // pos never exceeds n here, so the unsigned subtraction cannot wrap.
    if (n - pos < 4) {
      return Error(kUnexpectedEnd);
    }
    SMBIOSStructure s;
    s.type = table[pos];
    s.length = table[pos + 1];
    s.handle = static_cast<uint16_t>(table[pos + 2] | (table[pos + 3] << 8));
    pos += 4;
    // The length includes the 4 header bytes, so a smaller value would make the subtraction wrap.
    if (s.length < 4 || n - pos < size_t{s.length} - 4) {
      return Error(kUnexpectedEnd);
    }
    s.formatted = table.subspan(pos, size_t{s.length} - 4);
    pos += size_t{s.length} - 4;

    // String set: two zero bytes, or zero-terminated strings ending with an
    // extra zero byte.
    if (n - pos >= 2 && table[pos] == 0 && table[pos + 1] == 0) {
      pos += 2;
    } else {
      // For example, "A\0B\0\0" yields "A" and "B", and the last zero closes the set.
      for (;;) {
        size_t start = pos;
        while (pos < n && table[pos] != 0) {
          ++pos;
        }
        if (pos >= n) {
          return Error(kUnexpectedEnd);
        }
        s.strings.emplace_back(reinterpret_cast<const char*>(table.data() + start), pos - start);
        ++pos;  // terminator
        if (pos >= n) {
          return Error(kUnexpectedEnd);
        }
        if (table[pos] == 0) {
          ++pos;
          break;
        }
      }
    }
    bool end = s.type == kEndOfTable;
    out.push_back(std::move(s));
    if (end) {
      return out;
    }
  }
}

Result<std::string> systemUUIDFromRaw(std::span<const uint8_t> raw) {
  if (raw.size() < 8) {
    return errorf("GetSystemFirmwareTable wrote less data than expected: wrote {} bytes, expected at least 8 bytes",
                  raw.size())
        .wrap("failed to read SMBIOS table");
  }
  uint8_t major = raw[1];
  uint8_t minor = raw[2];
  uint8_t revision = raw[3];
  // Held in 64 bits so that adding 8 below cannot overflow, even for 0xFFFFFFFF.
  uint64_t length = read32(raw.subspan(4, 4), ByteOrder::LittleEndian);
  if (length + 8 > raw.size()) {
    return Error("reported SMBIOS table size exceeds buffer").wrap("failed to read SMBIOS table");
  }
  Result<std::vector<SMBIOSStructure>> structures = walkSMBIOSTable(raw.subspan(8, static_cast<size_t>(length)));
  if (!structures) {
    return structures.error().wrap("failed to decode SMBIOS table");
  }
  if (major < 2 || (major == 2 && minor < 1)) {
    return errorf("SMBIOS version ({}.{}.{}) too old, UUID added in v2.1", major, minor, revision);
  }
  const SMBIOSStructure* info = nullptr;
  for (const SMBIOSStructure& s : *structures) {
    if (s.type == kSystemInformation) {
      info = &s;
      break;
    }
  }
  if (info == nullptr) {
    return Error("No system information structure found in SMBIOS table");
  }
  // The formatted part needs 20 bytes. The message counts the header too, hence 24.
  if (info->formatted.size() < kUUIDOffset + 16) {
    return errorf("system information structure too short for the UUID: {} bytes, need {}", info->length,
                  4 + kUUIDOffset + 16);
  }
  // From version 2.6 on, the first three fields are little-endian; 2.1 to 2.5 are read as
  // big-endian.
  ByteOrder bo = (major == 2 && minor < 6) ? ByteOrder::BigEndian : ByteOrder::LittleEndian;
  Result<parsedUUID> uuid = parseUUID(info->formatted.subspan(kUUIDOffset, 16), bo);
  if (!uuid) {
    return uuid.error();
  }
  return uuid->String();
}

Result<std::string> GetSystemUUID() {
  Result<Bytes> raw = platform::rawSMBIOSData();
  if (!raw) {
    return raw.error().wrap("failed to read SMBIOS table");
  }
  return systemUUIDFromRaw(*raw);
}

}  // namespace kryvane::trust
