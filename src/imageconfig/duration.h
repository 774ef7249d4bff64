// Duration: a time span with nanosecond resolution. In controller.toml it
// is a duration text in a TOML string ("90s", "1m30s", "1.5h", "0").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kryvane::imageconfig {

struct Duration {
  std::chrono::nanoseconds Duration{0};  // key "duration" in the record's own form
  friend bool operator==(const struct Duration&, const struct Duration&) = default;
};

// Parses a duration text: optionally signed decimal numbers, each with an
// optional fraction and a unit (ns, us, µs, ms, s, m, h); "0" alone too.
Result<Duration> parseDuration(std::string_view text);
// The canonical text: 1h0m0s, 1m30s, 2.5s, 500ms, 0s.
std::string durationString(const Duration& d);

}  // namespace kryvane::imageconfig
