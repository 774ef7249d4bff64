// The check command: how the entry point recognises it, its flags, usage
// text and exit codes (0 all passed or skipped, or help; 1 warnings only; 2 a
// failure; 3 a bad command line or a report that could not be written), and
// the environment the checks run against on this system.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/flags.h"
#include "base/writer.h"
#include "selfcheck/report.h"
#include "selfcheck/stubchecks/stubcheck.h"

namespace kryvane::selfcheck::stubchecks {

// What the build fixed that the command needs.
struct CommandBuild {
  BuildFacts facts;
  std::string repoHost;
};

// At least one argument, and the first is "check" in any case or
// wantsSelfCheck holds. `args` excludes the program name.
bool isSelfCheckCommand(const std::vector<std::string>& args);
// Some argument before the first "--" is a flag named t or check.
bool wantsSelfCheck(const std::vector<std::string>& args);

// The flags of the check command (all but configdir and log). The flag set keeps
// pointers into it: it stays where it is while the set is used.
struct checkFlags {
  bool check = false;
  Options opts;
  std::string badTimeout;  // the -timeout text when it was zero or negative
  void registerFlags(FlagSet& fs);
};

// The directory the program is installed in (the installer's when the
// executable's own path cannot be found).
std::string installDirectory();

// The environment of a check of the installation in this system.
checkEnv defaultCheckEnv(const Context& ctx, const std::string& configDir, const std::string& repoHost);

// Runs the check command with the arguments after the program name and
// returns the process's exit code. Sets up no logging.
int runWindowsSelfCheck(const std::vector<std::string>& args, const CommandBuild& build);
// The same writing to the given outputs (the report to `out`, usage and
// errors to `errOut`).
int runWindowsSelfCheck(const std::vector<std::string>& args, const CommandBuild& build, Writer& out, Writer& errOut);

}  // namespace kryvane::selfcheck::stubchecks
