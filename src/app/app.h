// The program's entry point: decides between the self-check, the FIPS
// provider preparation, the service road and the administrator's commands.
#pragma once

#include <string>
#include <vector>

namespace kryvane::app {

// The fixed names of the service.
inline constexpr const char* serviceName = "kryvane-vm-controller";
inline constexpr const char* serviceDisplayName = "Kryvane VM Controller";

// Runs the program with its arguments (argument 0 is the program path as
// typed) and returns the process status. The logger is closed before it
// returns, so every line logged by the command is written out.
int Main(const std::vector<std::string>& args);

}  // namespace kryvane::app
