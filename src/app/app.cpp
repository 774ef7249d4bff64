#include "app/app.h"

#include <fmt/format.h>

#include "app/version.h"
#include "base/text.h"
#include "logger/logger.h"
#include "platform/console.h"
#include "platform/process.h"
#include "platform/startup.h"

namespace kryvane::app {

namespace {

constexpr int statusUsage = 2;

// Writes the usage text to standard error; the caller ends with status 2.
int usage(const std::string& message, const std::string& program) {
  (void)platform::standardError()->write(
      fmt::format("{}\n\nusage: {} <command>\n\twhere <command> is one of\n\tversion, check (or "
                  "-t), install, remove, debug, start, stop, or fips-install.\n",
                  message, program));
  return statusUsage;
}

int dispatch(const std::vector<std::string>& args) {
  const std::string program = args.empty() ? std::string("kryvane-vm-svc") : args[0];

  // Every log line of the command or the service also goes to the console.
  logger::instance().AddOutput(platform::standardOutput(), logger::LogLevel::Trace, 0);

  Result<bool> interactive = platform::isInteractiveSession();
  if (!interactive.ok()) {
    logger::Warning("failed to determine if we are running in an interactive session: {}",
                    interactive.error());
    return 0;
  }
  if (!*interactive) {
    // The service host is not part of this build yet: refuse loudly rather
    // than pretend to run.
    logger::Error("failed to run the service {}: the service host is not available in this build",
                  serviceName);
    return 1;
  }

  if (args.size() < 2) {
    return usage("no command specified", program);
  }
  const std::string command = toLowerASCII(args[1]);
  if (command == "version") {
    PrintVersionInfo(*platform::standardOutput());
    return 0;
  }
  return usage("invalid command " + command, program);
}

}  // namespace

int Main(const std::vector<std::string>& args) {
  platform::registerSystemLibraries();
  int status = dispatch(args);
  logger::instance().Close();
  return status;
}

}  // namespace kryvane::app
