// Processes: the running executable, the session kind, and short commands
// whose combined output is captured.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace kryvane::platform {

// Absolute path of the running executable.
Result<std::string> executablePath();

// The program's arguments as UTF-8, argument 0 first. Linux: `argv` as it
// is. Windows: the process's wide-character command line, split the way
// the C runtime splits it (the narrow `argv` there has lost every character
// outside the code page).
std::vector<std::string> commandLineArguments(int argc, char** argv);

// Whether the process runs in an interactive session. Windows: the first of
// the Interactive (S-1-5-4) or Service (S-1-5-6) groups in the token decides.
// Linux: not interactive when started by a service manager (KRYVANE_SERVICE
// or systemd's NOTIFY_SOCKET in the environment), interactive otherwise.
Result<bool> isInteractiveSession();

// The exit status of a finished command, carried as an Error payload.
struct ExitStatus {
  int code = 0;     // exit code; -1 when killed by a signal
  int signal = 0;   // the signal that ended it, 0 when it exited
};

struct CombinedOutput {
  // nil on exit code 0; otherwise a start failure, or "exit status N" with
  // an ExitStatus payload, or the context's error when it ended first.
  Error err;
  std::string output;  // standard output and standard error interleaved
};

// Runs `program` (looked up in PATH when it has no slash) with `args` in
// `workDir` (empty: the current directory), standard input empty, and waits.
// Ending `ctx` kills the process.
CombinedOutput runCombinedOutput(const Context& ctx, const std::string& program,
                                 const std::vector<std::string>& args, const std::string& workDir);

}  // namespace kryvane::platform
