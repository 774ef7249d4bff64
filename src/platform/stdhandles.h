// The standard handles a program is started with.
#pragma once

namespace kryvane::platform {

// Makes sure descriptors 0, 1 and 2 are taken before the program opens
// anything. A program started with one of them closed would otherwise hand
// that number to the next file or socket it opens (libcurl's wake-up
// socket pair, a log file), and whatever it means to write to standard
// output would go there. POSIX: each closed one is opened on /dev/null
// (read-only for 0, write-only for 1 and 2). Windows: nothing to do; a
// missing standard handle is never reused, and the standard writers fail
// on it ("write: no such handle"), which the check reports as exit code 3.
// Call it first in main, once.
void reserveStandardHandles();

}  // namespace kryvane::platform
