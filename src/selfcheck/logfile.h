// The log-file probe: how long ago a log was written and its last error
// lines.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "selfcheck/report.h"

namespace kryvane::selfcheck {

// One finding "logs.file" about the log at `path`, with at most `maxErrors`
// error lines as details. Error lines never change its status. When the
// log was read whole and holds fewer error lines than asked (it was just
// rotated), the rest are looked for in the rotated file "<path>.1", within
// the same 256 KiB read budget.
Result CheckLogFile(const std::string& path, int maxErrors);

// The last `n` lines that name an error, trimmed, redacted and cut to 300
// characters, oldest first.
std::vector<std::string> lastMatching(const std::vector<std::string>& lines, int n);

// "59s", "5m", "47h", "3d": the largest unit that fits, rounded down.
std::string humanAgo(std::chrono::nanoseconds d);

// At most `n` characters (code points) of `s`, followed by "…" when cut.
std::string cutRunes(std::string_view s, size_t n);

}  // namespace kryvane::selfcheck
