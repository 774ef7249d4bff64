// Windows command lines: a program and its arguments joined into the one
// string CreateProcess takes, quoted so that the C runtime and
// CommandLineToArgvW give back exactly the same arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kryvane::platform {

// One argument, quoted when it is empty or holds a blank, tab, line break or
// quote. Inside quotes, backslashes are doubled where they precede a quote
// (or the closing quote) and quotes are escaped; elsewhere backslashes stand
// as they are.
std::string windowsQuoteArgument(std::string_view arg);

// The program (argument 0 follows simpler rules: it is only wrapped in
// quotes, and cannot hold one) and the quoted arguments, separated by blanks.
std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace kryvane::platform
