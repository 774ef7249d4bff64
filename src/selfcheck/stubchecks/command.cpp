/*
 * Runs the self-check from the command line: it recognises the request, parses the flags, gathers
 * the facts of this system into a checkEnv and hands everything to runSelfCheck, whose result
 * becomes the exit code. The request is recognised from the raw arguments, before any flag is
 * parsed. Bad command lines are answered on the error writer before the environment is gathered.
 * The defaults from defaultCheckEnv are then partly replaced by what the flags say.
 */
#include "selfcheck/stubchecks/command.h"

#include <filesystem>

#include "base/text.h"
#include "imageconfig/duration.h"
#include "platform/checkprobes.h"
#include "platform/console.h"
#include "platform/opensslfiles.h"
#include "platform/process.h"
#include "selfcheck/engine.h"
#include "supervisor/site.h"
#include "trust/fips.h"
#include "trust/smbios.h"

namespace kryvane::selfcheck::stubchecks {

namespace {

namespace fs = std::filesystem;

// Report::exitCode uses 0 to 2, so this value keeps a bad command line apart from findings.
constexpr int exitBadCommandLine = 3;

// The bare name of a flag, however many dashes it has: "--check=true" and "-check" both give
// "check".
std::string flagName(std::string_view arg) {
  while (!arg.empty() && arg.front() == '-') arg.remove_prefix(1);
  return std::string(arg.substr(0, arg.find('=')));
}

// The OpenSSL directory, the FIPS module and the libraries of this system.
void opensslFacts(checkEnv& env, const platform::ServiceLayout& layout, const std::string& installDir) {
  // The module's relative path comes in three parts. Beside the program the whole path is used
  // below the installation directory; otherwise the modules directory is already known and only
  // the last part, the file name, is added to it.
  const fs::path module =
      fs::path(platform::fipsModulePath[0]) / platform::fipsModulePath[1] / platform::fipsModulePath[2];
  if (layout.opensslBesideProgram) {
    env.OpenSSLDir = installDir;
    env.FIPSModule = (fs::path(installDir) / module).string();
  } else {
    trust::OpenSSLPaths p = trust::opensslPaths();
    env.OpenSSLDir = p.configDir;
    env.FIPSModule = (fs::path(p.modulesDir) / platform::fipsModulePath[2]).string();
  }
  env.OpenSSLCompiledDir = layout.opensslCompiledDir;
  env.LibDir = layout.libDir;
  env.LibNames = layout.libNames;
}

}  // namespace

bool wantsSelfCheck(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    // What follows "--" is not a flag, so a "-t" after it does not ask for the check.
    if (a == "--") return false;
    if (!a.empty() && a.front() == '-') {
      std::string name = flagName(a);
      if (name == "t" || name == "check") return true;
    }
  }
  return false;
}

// The word "check" counts only as the first argument, in upper or lower case; the flag forms may
// stand further back.
bool isSelfCheckCommand(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  return equalFoldASCII(args.front(), "check") || wantsSelfCheck(args);
}

// Short and long names write to the same variable, so either form works. The timeout's setter
// keeps a pointer to this object, which must therefore stay in place until the flag set has
// finished parsing.
void checkFlags::registerFlags(FlagSet& fs) {
  fs.Bool(&check, "t", false,
          "check the configuration, files, config server, backend and FIPS without changing anything, then exit");
  fs.Bool(&check, "check", false, "same as -t");
  fs.Bool(&opts.JSON, "json", false, "self-check: print the report as JSON");
  fs.Bool(&opts.NoColor, "no-color", false, "self-check: do not colour the report");
  fs.Bool(&opts.Verbose, "v", false, "self-check: also show the details of checks that passed");
  fs.Bool(&opts.Verbose, "verbose", false, "same as -v");
  // Set before the flag is described, because durationText below reads it as the default shown in
  // the usage.
  opts.Timeout = std::chrono::seconds(5);
  FlagSet::Value timeout;
  timeout.set = [this](std::string_view text) -> Error {
    kryvane::Result<imageconfig::Duration> d = imageconfig::parseDuration(text);
    if (!d.ok()) return d.error();
    // Checked after parsing: a limit of zero or less would end every check
    // before it starts, which no one means.
    badTimeout = d->Duration <= std::chrono::nanoseconds::zero() ? std::string(text) : std::string();
    opts.Timeout = d->Duration;
    return {};
  };
  timeout.typeName = "duration";
  timeout.defaultText = durationText(opts.Timeout);
  timeout.zeroText = "0s";
  fs.Var(std::move(timeout), "timeout", "self-check: time limit for each check");
}

std::string installDirectory() {
  kryvane::Result<std::string> exe = platform::executablePath();
  if (exe.ok()) return fs::path(*exe).parent_path().string();
  return platform::serviceLayout(trust::libcryptoAddress()).installerDir;
}

checkEnv defaultCheckEnv(const Context&, const std::string& configDir, const std::string& repoHost) {
  const platform::ServiceLayout layout = platform::serviceLayout(trust::libcryptoAddress());
  checkEnv env;
  env.ConfigDir = configDir;
  kryvane::Result<std::string> exe = platform::executablePath();
  // Without a known program path, the installer's directory and the usual program name stand in,
  // so the paths derived from BinaryPath below still have a base.
  env.BinaryPath = exe.ok() ? *exe : (fs::path(layout.installerDir) / layout.executableName).string();
  const std::string installDir = fs::path(env.BinaryPath).parent_path().string();
  opensslFacts(env, layout, installDir);
  env.FIPSSetupFix =
      fmt::format("run \"{}\" fips-install as administrator, or repair the installation", env.BinaryPath);
  env.LogDir = installDir;
  env.LogPath = (fs::path(installDir) / "controller.log").string();
  env.VMCHost = repoHost;
  env.Programs = {"powershell"};
  env.Runner = &DefaultRunner();
  env.User = CurrentUser();
  env.AsService = platform::hasServiceRights();
  // These are stored as functions, so nothing is probed until a check calls them.
  env.UUID = [] { return trust::GetSystemUUID(); };
  env.FIPS = [] { return trust::probeFIPS(); };
  env.MatchIP = [](const IPNet& n) { return supervisor::GetMatchingIPAddr(n); };
  env.IPAddrs = [] { return supervisor::GetPublicIPAddrs(); };
  // Temporary directories are set only when running as the service account; any other account gets
  // a note in their place.
  if (platform::runsAsServiceAccount()) {
    env.TempRoot = layout.tempDir;
    env.ScriptTempDir = layout.tempDir;
  } else {
    env.TempNote = layout.tempNote;
  }
  return env;
}

int runWindowsSelfCheck(const std::vector<std::string>& args, const CommandBuild& build, Writer& out, Writer& errOut) {
  std::vector<std::string> rest = args;
  // The leading word is the command itself; left in, it would not be a flag and would end up as an
  // unexpected argument.
  if (!rest.empty() && equalFoldASCII(rest.front(), "check")) rest.erase(rest.begin());
  FlagSet fs("check");
  std::string configDir;
  fs.String(&configDir, "configdir", installDirectory(), "directory to search for local configuration file");
  // The service's own -log: an installation that moves the log moves it for
  // both, or the check would read a log the service never writes.
  std::string logPath;
  fs.String(&logPath, "log", (std::filesystem::path(installDirectory()) / "controller.log").string(),
            "file in which the service writes log entries");
  checkFlags flags;
  flags.registerFlags(fs);
  if (Error e = fs.parse(rest)) {
    // As the flag package prints them: the error (not for help), then the usage.
    (void)errOut.write(e.is(errHelp()) ? fs.usage() : fmt::format("{}\n{}", e, fs.usage()));
    // Asking for help is not a mistake, so it exits with 0.
    return e.is(errHelp()) ? 0 : exitBadCommandLine;
  }
  if (!fs.args().empty()) {
    (void)errOut.write(fmt::format("unexpected argument {}\n{}", quote(fs.args().front()), fs.usage()));
    return exitBadCommandLine;
  }
  if (!flags.badTimeout.empty()) {
    (void)errOut.write(fmt::format("invalid value {} for flag -timeout: the time limit must be above zero\n{}",
                                   quote(flags.badTimeout), fs.usage()));
    return exitBadCommandLine;
  }
  Options opts = flags.opts;
  platform::ConsoleColour colour;
  if (!opts.JSON && !opts.NoColor) {
    // The console is touched only when colour is wanted. If it cannot be switched, colour is
    // turned off, or the sequences could appear as raw characters in the report.
    colour = platform::enableConsoleColour(&out);
    if (!colour.ok) opts.NoColor = true;
  }
  const Context ctx = Context::background();
  checkEnv env = defaultCheckEnv(ctx, configDir, build.repoHost);
  // Replaces the default log path with the flag's value. LogDir has to follow it, or the two would
  // point to different places.
  env.LogPath = logPath;
  env.LogDir = std::filesystem::path(logPath).parent_path().string();
  int code = runSelfCheck(ctx, env, build.facts, opts, out, errOut);
  // Comes after the run, because the report is written to this console during it.
  if (colour.restore) colour.restore();
  return code;
}

int runWindowsSelfCheck(const std::vector<std::string>& args, const CommandBuild& build) {
  // The temporaries that hold the two writers live until the whole call has returned, so the
  // references stay valid throughout the run.
  return runWindowsSelfCheck(args, build, *platform::standardOutput(), *platform::standardError());
}

}  // namespace kryvane::selfcheck::stubchecks
