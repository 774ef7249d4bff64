// The service's log file, kept to a bounded size by rotation.
//
// When the file would grow past its limit it is closed and renamed to
// <path>.1 (older files move on to .2 … .N, the oldest is removed), and a
// new empty file takes its place. Files change only between lines, so no
// line is split across two files; each file stays within the limit unless
// it holds a single line longer than the limit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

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
Result<std::shared_ptr<Writer>> openLogFile(const std::string& path, LogFileLimits limits,
                                            uint32_t permIfNew = 0600);

// The name of rotated file `n` (1 is the newest): "<path>.<n>".
std::string rotatedLogFile(const std::string& path, int n);

}  // namespace kryvane::logger
