// Figures of a process from /proc/PID/status, for tests and benchmarks that
// bound memory (Linux; elsewhere the file is missing).
#pragma once

#include <string>

namespace kryvane::testsupport {

// The "Key:  N kB" field `key` (such as "VmHWM", "VmRSS", "RssAnon") of
// process `pid` (0: this process), in KiB; -1 when the file or the field is
// missing.
long procStatusKB(const std::string& key, int pid = 0);

}  // namespace kryvane::testsupport
