/*
 * Converts IP addresses and CIDR networks between text and bytes and tests whether a network holds
 * an address. A colon in the text selects the IPv6 parser, which hands a dotted ending to the IPv4
 * one. Addresses are byte vectors whose length, 4 or 16, tells the family. Both printing and
 * containment go through to4(), so an IPv4 address wrapped in IPv6 form acts like the plain one
 * there. Networks have their host bits cleared when parsed.
 */
#include "base/ipaddr.h"

#include <fmt/format.h>

#include <charconv>

namespace kryvane {

namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::optional<IPAddr> parse4(std::string_view s) {
  IPAddr a;
  for (int part = 0; part < 4; ++part) {
    // The first three parts end at a dot and the last takes all that is left. For "1.2.3.4.5" the
    // last part is "4.5", where the number stops short of the end and is refused.
    size_t end = part < 3 ? s.find('.') : s.size();
    if (end == std::string_view::npos || end == 0 || end > 3) {
      return std::nullopt;
    }
    std::string_view digits = s.substr(0, end);
    if (digits.size() > 1 && digits[0] == '0') {
      return std::nullopt;  // no octal-looking parts
    }
    unsigned v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || p != digits.data() + digits.size() || v > 255) {
      return std::nullopt;
    }
    a.bytes.push_back(static_cast<uint8_t>(v));
    s.remove_prefix(part < 3 ? end + 1 : end);
  }
  return a;
}

// Collects 16-bit groups before the "::" in head and after it in tail, then fills the middle with
// zeros. "fe80::1" gives one group in each, and six zero groups go between them.
std::optional<IPAddr> parse6(std::string_view s) {
  std::vector<uint16_t> head;
  std::vector<uint16_t> tail;
  bool gap = false;
  auto* cur = &head;
  if (s.substr(0, 2) == "::") {
    gap = true;
    cur = &tail;
    s.remove_prefix(2);
  }
  std::optional<IPAddr> v4tail;
  while (!s.empty()) {
    size_t colon = s.find(':');
    std::string_view piece = s.substr(0, colon);
    if (piece.find('.') != std::string_view::npos) {
      // A dotted part is allowed only at the very end, where it supplies two groups: 192.168
      // becomes 0xc0a8.
      if (colon != std::string_view::npos) {
        return std::nullopt;
      }
      v4tail = parse4(piece);
      if (!v4tail) {
        return std::nullopt;
      }
      cur->push_back(static_cast<uint16_t>(v4tail->bytes[0] << 8 | v4tail->bytes[1]));
      cur->push_back(static_cast<uint16_t>(v4tail->bytes[2] << 8 | v4tail->bytes[3]));
      s = {};
      break;
    }
    if (piece.empty() || piece.size() > 4) {
      return std::nullopt;
    }
    unsigned v = 0;
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v, 16);
    if (ec != std::errc() || p != piece.data() + piece.size()) {
      return std::nullopt;
    }
    cur->push_back(static_cast<uint16_t>(v));
    if (colon == std::string_view::npos) {
      s = {};
      break;
    }
    s.remove_prefix(colon + 1);
    // A second colon right after the first is the gap. Only one is allowed, as two would leave it
    // open how many zeros each stands for.
    if (!s.empty() && s[0] == ':') {
      if (gap) {
        return std::nullopt;
      }
      gap = true;
      cur = &tail;
      s.remove_prefix(1);
    } else if (s.empty()) {
      return std::nullopt;  // trailing single colon
    }
  }
  size_t n = head.size() + tail.size();
  // With a gap at least one group must be missing; without one all eight must be there. This also
  // keeps the size computed below from going under zero or cutting off head.
  if ((gap && n > 7) || (!gap && n != 8)) {
    return std::nullopt;
  }
  std::vector<uint16_t> groups = head;
  groups.resize(8 - tail.size(), 0);
  groups.insert(groups.end(), tail.begin(), tail.end());
  IPAddr a;
  for (uint16_t g : groups) {
    a.bytes.push_back(static_cast<uint8_t>(g >> 8));
    a.bytes.push_back(static_cast<uint8_t>(g & 0xff));
  }
  return a;
}

}  // namespace

std::optional<IPAddr> IPAddr::to4() const {
  if (bytes.size() == 4) {
    return *this;
  }
  // The length test comes first, so the comparison has 12 bytes to read.
  if (bytes.size() == 16 && std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), bytes.begin())) {
    return IPAddr{{bytes.begin() + 12, bytes.end()}};
  }
  return std::nullopt;
}

std::string IPAddr::text() const {
  if (bytes.empty()) {
    return "";
  }
  if (auto v4 = to4()) {
    return fmt::format("{}.{}.{}.{}", v4->bytes[0], v4->bytes[1], v4->bytes[2], v4->bytes[3]);
  }
  if (bytes.size() != 16) {
    return "?";
  }
  uint16_t g[8];
  for (size_t i = 0; i < 8; ++i) {
    g[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  }
  // The longest run of two or more zero groups becomes "::" (the first one on a tie).
  int bestStart = -1;
  // Starting at 1 makes a lone zero group lose, so "1:0:1:0:1:0:1:0" is printed in full.
  int bestLen = 1;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) {
      ++j;
    }
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // The loop's own increment adds the last step past the run.
      i += bestLen - 1;
      continue;
    }
    // No separator is added after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') {
      out += ':';
    }
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

std::optional<IPAddr> IPAddr::parse(std::string_view s) {
  if (s.find(':') != std::string_view::npos) {
    return parse6(s);
  }
  return parse4(s);
}

bool IPNet::contains(const IPAddr& a) const {
  IPAddr x = a;
  // An IPv4 network compares 4-byte forms, so a mapped address can match it. An IPv6 network
  // refuses a 4-byte address outright.
  if (ip.bytes.size() == 4) {
    auto v4 = a.to4();
    if (!v4) {
      return false;
    }
    x = *v4;
  } else if (a.bytes.size() != 16) {
    return false;
  }
  int bits = prefix;
  for (size_t i = 0; i < ip.bytes.size() && bits > 0; ++i, bits -= 8) {
    // With prefix 20 the third byte has 4 bits left: 0xff << 4, cut to a byte, is 0xf0. The loop
    // ends once no bits remain, so a zero prefix matches every address of that family.
    auto mask = static_cast<uint8_t>(bits >= 8 ? 0xff : 0xff << (8 - bits));
    if ((x.bytes[i] & mask) != (ip.bytes[i] & mask)) {
      return false;
    }
  }
  return true;
}

std::string IPNet::text() const { return fmt::format("{}/{}", ip.text(), prefix); }

Result<IPNet> parseCIDR(std::string_view s) {
  auto bad = [&] { return Error(fmt::format("invalid CIDR address: {}", s)); };
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) {
    return bad();
  }
  auto ip = IPAddr::parse(s.substr(0, slash));
  std::string_view len = s.substr(slash + 1);
  int prefix = 0;
  auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), prefix);
  // The missing address is tested first because the last condition reads its length to get the
  // limit, 32 or 128.
  if (!ip || len.empty() || ec != std::errc() || p != len.data() + len.size() || (len.size() > 1 && len[0] == '0') ||
      prefix < 0 || prefix > static_cast<int>(ip->bytes.size() * 8)) {
    return bad();
  }
  IPNet n{*ip, prefix};
  int bits = prefix;
  for (auto& b : n.ip.bytes) {
    b = bits >= 8 ? b : static_cast<uint8_t>(b & (bits <= 0 ? 0 : 0xff << (8 - bits)));
    bits -= 8;
  }
  return n;
}

}  // namespace kryvane
