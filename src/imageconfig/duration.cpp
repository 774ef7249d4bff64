/*
 * Converts between duration texts and Duration values. Parsing strips the sign, then takes one
 * number with its unit per loop round and sums unsigned nanoseconds. The sign is applied only at
 * the end, so the whole negative range can be reached. An error quotes the text as it was passed
 * in, not the part left over.
 */
#include "imageconfig/duration.h"

#include <cstdint>
#include <limits>

#include "base/text.h"

namespace kryvane::imageconfig {

namespace {

Error invalid(std::string_view text) { return errorf("time: invalid duration {}", quote(text)); }

}  // namespace

Result<Duration> parseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone here, so "-0" and "+0" pass too; "00" still needs a unit.
  if (s == "0") return Duration{};
  if (s.empty()) return invalid(text);
  // 2^63 is the magnitude of the smallest int64 value, one more than the largest; without a minus
  // sign it is refused at the end.
  constexpr uint64_t limit = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid(text);
    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    bool anyDigits = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (v > (limit - 1) / 10) return invalid(text);
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > limit) return invalid(text);
      anyDigits = true;
    }
    // Fraction, kept as digits over a scale.
    uint64_t frac = 0;
    double scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      bool overflow = false;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        anyDigits = true;
        if (overflow) continue;
        if (frac > (std::numeric_limits<uint64_t>::max() / 2 - 9) / 10) {
          overflow = true;  // further digits cannot change the result
          continue;
        }
        frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
        scale *= 10;
      }
    }
    // Refuses a lone "."; "1." and ".5" each have a digit and go on to the unit.
    if (!anyDigits) return invalid(text);
    // Unit.
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    std::string_view unitText = s.substr(i, u - i);
    if (unitText.empty()) return errorf("time: missing unit in duration {}", quote(text));
    uint64_t unit = 0;
    if (unitText == "ns")
      unit = 1;
    else if (unitText == "us" || unitText == "\u00b5s" || unitText == "\u03bcs")
      unit = 1000;
    else if (unitText == "ms")
      unit = 1000000;
    else if (unitText == "s")
      unit = 1000000000;
    else if (unitText == "m")
      unit = 60ULL * 1000000000;
    else if (unitText == "h")
      unit = 3600ULL * 1000000000;
    else
      return errorf("time: unknown unit {} in duration {}", quote(unitText), quote(text));
    if (v > limit / unit) return invalid(text);
    v *= unit;
    if (frac > 0) {
      // For "1.5h", frac is 5 and scale 10: 5 * (3.6e12 / 10) adds 1.8e12 ns to the whole hour's
      // 3.6e12. The cast drops any part below a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > limit) return invalid(text);
    }
    total += v;
    if (total > limit) return invalid(text);
    s.remove_prefix(u);
  }
  if (neg) {
    // Unsigned negation maps 2^63 to itself, which the cast turns into the smallest int64;
    // negating after the cast would overflow.
    return Duration{std::chrono::nanoseconds(static_cast<int64_t>(0 - total))};
  }
  if (total > limit - 1) return invalid(text);
  return Duration{std::chrono::nanoseconds(static_cast<int64_t>(total))};
}

std::string durationString(const Duration& d) { return durationText(d.Duration); }

}  // namespace kryvane::imageconfig
