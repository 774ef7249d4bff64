// The service's log file, kept to a bounded size by rotation.
//
// When the file would grow past its limit it is closed and renamed to
// <path>.1 (older files move on to .2 … .N, the oldest is removed), and a
// new file takes its place whose first line notes the rotation (see
// rotationNote). Files change only between lines, so no line is split
// across two files; each file stays within the limit unless it holds a
// single line longer than the limit (with that note, when the limit is
// shorter than the note and the line together).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/writer.h"

namespace kryvane::logger {

struct LogFileLimits {
  int64_t maxBytes = int64_t{10} << 20U;  // per file; 0: one file that is never rotated
  int oldFiles = 5;                       // how many rotated files are kept
};

// Opens the log file at `path`, emptied (created with `permIfNew` when
// missing); rotated files left by an earlier start are kept as they are
// until rotation reaches them. The writer may be shared between threads.
Result<std::shared_ptr<Writer>> openLogFile(const std::string& path, LogFileLimits limits, uint32_t permIfNew = 0600);

// The name of rotated file `n` (1 is the newest): "<path>.<n>".
std::string rotatedLogFile(const std::string& path, int n);

// A file that rotation started begins with one log line whose message
// starts with this text (then the name of rotated file 1). A file emptied
// at a start has no such line, so a reader can tell whether rotated file 1
// is the part of the log just before it or a leftover of an earlier run.
inline constexpr std::string_view rotationNote = "log rotated: earlier lines are in ";
// What the first line of a file that rotation started holds.
std::string rotationMark();

}  // namespace kryvane::logger
