// Scripts run through a temporary script file.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "commandrunner/commandrunner.h"

namespace kryvane::commandrunner {

// The command with which the service runs PowerShell init scripts.
inline constexpr std::string_view powershellScriptCommand =
    "powershell.exe -NoProfile -NoLogo -NonInteractive -ExecutionPolicy Bypass";

// Writes `script` to a new file in `tempDir` (empty: the system's temporary
// directory) named after `pattern` (its '*' becomes a random number), runs
// "COMMAND 'PATH'" through runner.RunAndCaptureOutputOnError as the current
// account, and removes the file on every road. With `logOutputOnFailure` a
// failure is logged with both outputs. Ending `ctx` kills the script.
Error runScriptCommon(const Context& ctx, std::string_view script, std::string_view kind,
                      std::string_view pattern, bool logOutputOnFailure, IRunCommand& runner,
                      std::string_view command, const std::string& tempDir = "");

}  // namespace kryvane::commandrunner
