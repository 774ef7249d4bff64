// Bytes: an owned byte string (keys, DER, file contents that are not text).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kryvane {

using Bytes = std::vector<uint8_t>;

inline Bytes toBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string toString(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace kryvane
