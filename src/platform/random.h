// Random bytes from the system's generator, and random UUIDs made of them.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace kryvane::platform {

// Fills `buf` from the system's cryptographically secure generator.
Error randomBytes(std::span<uint8_t> buf);

// A random version-4 UUID in canonical lower-case text.
Result<std::string> RandomUUID();

}  // namespace kryvane::platform
