/*
 * Formats 16 random bytes as UUID text, passing on a generator failure.
 */
#include "platform/random.h"

#include <array>

#include <fmt/format.h>

namespace kryvane::platform {

Result<std::string> RandomUUID() {
  std::array<uint8_t, 16> b{};
  if (Error e = randomBytes(b)) {
    return e;
  }
  // The version nibble: 0xAB becomes 0x4B.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  // The variant bits: 0xFF becomes 0xBF.
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", b[0],
      b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

}  // namespace kryvane::platform
