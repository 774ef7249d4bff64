// Standard Base64 (RFC 4648, alphabet A-Z a-z 0-9 + /, "=" padding).
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace kryvane {

std::string base64Encode(std::string_view data);
inline std::string base64Encode(const Bytes& data) {
  return base64Encode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// Decodes padded standard Base64. Line ends (CR, LF) are skipped, as PEM
// bodies and wrapped texts need. Failure: "illegal base64 data at input
// byte N", N counting the characters that are not line ends.
Result<Bytes> base64Decode(std::string_view text);

}  // namespace kryvane
