// Scripts run through a temporary script file.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "commandrunner/commandrunner.h"

namespace kryvane::commandrunner {

// The command with which the service runs PowerShell init scripts. -File
// last: PowerShell takes the next argument as the script's path whatever
// it holds (a bare argument would be read as a command, which breaks at a
// space in the path).
inline constexpr std::string_view powershellScriptCommand =
    "powershell.exe -NoProfile -NoLogo -NonInteractive -ExecutionPolicy Bypass -File";

// Writes `script` to a new file in `tempDir` (empty: the system's temporary
// directory) named after `pattern` (its '*' becomes a random number), runs
// "COMMAND 'PATH'" (the path a PowerShell single-quoted string) through
// runner.RunAndCaptureOutputOnError as the current account, and removes the
// file on every road. With `logOutputOnFailure` a failure is logged with
// both outputs, unless `ctx` ended: ending `ctx` kills the script, which is
// not logged as a failure.
Error runScriptCommon(const Context& ctx, std::string_view script, std::string_view kind, std::string_view pattern,
                      bool logOutputOnFailure, IRunCommand& runner, std::string_view command,
                      const std::string& tempDir = "");

}  // namespace kryvane::commandrunner
