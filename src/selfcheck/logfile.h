// The log-file probe: how long ago a log was written and its last error
// lines.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "selfcheck/report.h"

namespace kryvane::selfcheck {

// One finding "logs.file" about the log at `path`, with at most `maxErrors`
// error lines as details. Error lines never change its status. When the
// log was read whole, holds fewer error lines than asked, and its first
// line holds `rotationMark` (its writer began it by rotation, not at a
// start), the rest are looked for in the rotated file "<path>.1", within
// the same 256 KiB read budget, each labelled with that file's name and
// age. An empty mark never reads the rotated file.
Result CheckLogFile(const std::string& path, int maxErrors, std::string_view rotationMark = {});

// The last `n` lines that name an error, trimmed, redacted and cut to 300
// characters, oldest first.
std::vector<std::string> lastMatching(const std::vector<std::string>& lines, int n);

// "59s", "5m", "47h", "3d": the largest unit that fits, rounded down.
std::string humanAgo(std::chrono::nanoseconds d);

// At most `n` characters (code points) of `s`, followed by "…" when cut.
std::string cutRunes(std::string_view s, size_t n);

}  // namespace kryvane::selfcheck
