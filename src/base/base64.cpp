/*
 * Converts between bytes and padded Base64 text by packing three bytes into a 24-bit number and
 * cutting it into four 6-bit indexes, or the reverse. Decoding first drops line ends, then works
 * in groups of four and stops at the first bad one, so a failure yields no partial output.
 */
#include "base/base64.h"

#include <array>

#include <fmt/format.h>

namespace kryvane {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns -1 for anything outside the alphabet, "=" included, so padding in a wrong place is
// reported as an illegal character.
int value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error illegalAt(size_t pos) { return errorf("illegal base64 data at input byte {}", pos); }

}  // namespace

std::string base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    // For "foo" the number is 0x666f6f, which splits into 25, 38, 61 and 47, giving "Zm9v".
    uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(alphabet[n >> 18 & 63]);
    out.push_back(alphabet[n >> 12 & 63]);
    out.push_back(alphabet[n >> 6 & 63]);
    out.push_back(alphabet[n & 63]);
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t n = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out.push_back(alphabet[n >> 18 & 63]);
    out.push_back(alphabet[n >> 12 & 63]);
    out.push_back(rest == 2 ? alphabet[n >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<Bytes> base64Decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') {
      clean.push_back(c);
    }
  }
  Bytes out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    if (i + 4 > clean.size()) {
      return illegalAt(i);
    }
    std::array<int, 4> v{};
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = clean[i + k];
      // Padding counts only in the last two places of the final group, and "=" in the third place
      // needs another after it. So "Zm=v" fails at byte 2.
      if (c == '=' && k >= 2 && i + 4 == clean.size()) {
        if (k == 3 || clean[i + 3] == '=') {
          ++pad;
          continue;
        }
      }
      v[k] = value(c);
      if (v[k] < 0 || pad > 0) {
        return illegalAt(i + k);
      }
    }
    // Padded places keep the value 0, and pad then decides how many of the three bytes are real.
    uint32_t n = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (pad < 2) {
      out.push_back(static_cast<uint8_t>(n >> 8 & 255));
    }
    if (pad < 1) {
      out.push_back(static_cast<uint8_t>(n & 255));
    }
  }
  return out;
}

}  // namespace kryvane
