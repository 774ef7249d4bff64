#include "app/app.h"

#include <fmt/format.h>

#include <filesystem>

#include "app/service.h"
#include "app/servicecontrol.h"
#include "app/version.h"
#include "base/text.h"
#include "kryvane/buildinfo.h"
#include "logger/logger.h"
#include "platform/console.h"
#include "platform/process.h"
#include "platform/startup.h"
#include "selfcheck/stubchecks/command.h"
#include "trust/fips.h"
#include "trust/signature.h"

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

// What the run loop takes from the build settings.
supervisor::RunSettings runSettings() {
  supervisor::RunSettings s;
  s.repo = supervisor::Repository{std::string(buildinfo::RepoHost), std::string(buildinfo::Variant)};
  s.stubVersion = std::string(buildinfo::Version);
  return s;
}

// What the check command reports of this build.
selfcheck::stubchecks::CommandBuild selfCheckBuild() {
  selfcheck::stubchecks::CommandBuild b;
  b.facts.Version = std::string(buildinfo::Version);
  b.facts.GitHash = std::string(buildinfo::GitHash);
  b.facts.BuildDate = std::string(buildinfo::BuildDate);
  b.facts.Variant = std::string(buildinfo::Variant);
  b.repoHost = std::string(buildinfo::RepoHost);
  return b;
}

// install, remove, start or stop.
Error serviceCommand(const std::string& command) {
  if (command == "install") {
    return InstallService(serviceName, serviceDisplayName);
  }
  if (command == "remove") {
    return RemoveService(serviceName);
  }
  if (command == "start") {
    return StartService(serviceName);
  }
  return ControlService(serviceName, platform::ServiceCmd::Stop, platform::ServiceState::Stopped);
}

int dispatch(const std::vector<std::string>& args) {
  const std::string program = args.empty() ? std::string("kryvane-vm-svc") : args[0];

  // Every log line of the command or the service also goes to the console.
  logger::instance().AddOutput(platform::standardOutput(), logger::LogLevel::Trace, 0);

  if (args.size() == 2 && toLowerUnicode(args[1]) == "fips-install") {
    Error err;
    Result<std::string> exe = platform::executablePath();
    if (!exe.ok()) {
      err = exe.error();
    } else {
      err = trust::fipsInstall(std::filesystem::path(*exe).parent_path().string());
    }
    if (err) {
      logger::Error("failed to set up the FIPS provider: {}", err);
      return 1;
    }
    return 0;
  }

  Result<bool> interactive = platform::isInteractiveSession();
  if (!interactive.ok()) {
    logger::Warning("failed to determine if we are running in an interactive session: {}", interactive.error());
    return 0;
  }
  if (!*interactive) {
    // Started by the service manager: whatever the arguments ("is
    // auto-started"), this is the service.
    RunService(serviceName, false, runSettings(), args);
    return 0;
  }

  if (args.size() < 2) {
    return usage("no command specified", program);
  }
  // Lower-cased as the logger lower-cases its messages: every letter, not
  // only ASCII ones.
  const std::string command = toLowerUnicode(args[1]);
  if (command == "version") {
    PrintVersionInfo(*platform::standardOutput());
    return 0;
  }
  if (command == "install" || command == "remove" || command == "start" || command == "stop") {
    if (Error err = serviceCommand(command)) {
      logger::Error("failed to {} {}: {}", command, serviceName, err);
    }
    return 0;
  }
  if (command == "debug") {
    RunService(serviceName, true, runSettings());
    return 0;
  }
  return usage("invalid command " + command, program);
}

}  // namespace

int Main(const std::vector<std::string>& args) {
  // Start-up, before the dispatch: OpenSSL reads its configuration (which
  // loads the FIPS provider once fips-install has run), the built-in master
  // certificate is decoded (problems are logged and make every signature
  // check fail), and the system libraries are registered.
  if (Error err = trust::initOpenSSL()) {
    (void)platform::standardError()->write(fmt::format("{}\n", err));
    return 1;
  }
  (void)trust::loadMasterCertificate(buildinfo::MasterCertPEM);
  platform::registerSystemLibraries();
  // The self-check decides the process status alone, before any log output
  // exists: its report is the only thing it prints.
  const std::vector<std::string> rest(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  if (selfcheck::stubchecks::isSelfCheckCommand(rest)) {
    return selfcheck::stubchecks::runWindowsSelfCheck(rest, selfCheckBuild());
  }
  int status = dispatch(args);
  logger::instance().Close();
  return status;
}

}  // namespace kryvane::app
