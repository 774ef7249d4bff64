// files.access: whether the account running the check can read, write,
// enter or execute what the service uses, tested without leaving anything
// behind.
#include <filesystem>

#include "platform/checkprobes.h"
#include "platform/files.h"
#include "selfcheck/pathcheck.h"
#include "selfcheck/stubchecks/stubcheck.h"

namespace kryvane::selfcheck::stubchecks {

namespace fs = std::filesystem;

namespace {

// The defaults describe the common case: a path that must exist, that the service does not create,
// and that needs no note.
PathSpec spec(std::string key, std::string path, Access need, Kind kind, bool optional = false, bool creates = false,
              std::string note = "") {
  return PathSpec{std::move(key), std::move(path), need, kind, optional, creates, std::move(note)};
}

}  // namespace

// Lists what the service touches, with the access it needs. Entries that depend on an environment
// value are left out when that value is empty, so no spec is built from an empty temp or log path.
std::vector<PathSpec> stubCheck::pathSpecs(const Context&) const {
  // With FIPS mode off, the provider and fipsmodule.cnf below become optional instead of required.
  const bool off = fipsOff();
  const auto join = [](const std::string& dir, const std::string& name) { return (fs::path(dir) / name).string(); };
  std::vector<PathSpec> specs;
  specs.push_back(spec("binary", env_.BinaryPath, AccessExec, KindFile));
  // On a directory, execute means entering it, and write is needed to create files there.
  specs.push_back(spec("config dir", env_.ConfigDir, AccessWrite | AccessExec, KindDir));
  for (size_t i = 0; i < files_.size(); ++i) {
    // Only index 0 can stand for a file that was absent when loaded; the other entries come from
    // the directory listing or from findConfig, which drops missing files.
    if (i == 0 && files_[i].file.Err.is(platform::errNotExist())) continue;
    specs.push_back(spec("config", files_[i].file.Path, AccessRead | AccessWrite, KindFile));
  }
  // Optional and created by the service, so its absence is a normal state.
  specs.push_back(spec("registration delay marker", join(env_.ConfigDir, supervisor::registrationDelayMarker),
                       AccessRead | AccessWrite, KindFile, true, true,
                       "the stub writes it when registrationConfig.delaySeconds is set"));
  if (!env_.TempRoot.empty()) {
    specs.push_back(spec("temp dir", env_.TempRoot, AccessRead | AccessWrite | AccessExec, KindDir, false, true,
                         "the stub creates it at start"));
  }
  if (!env_.ScriptTempDir.empty()) {
    specs.push_back(spec("init script temp dir", env_.ScriptTempDir, AccessWrite | AccessExec, KindDir));
  }
  for (const auto& lib : env_.LibNames)
    specs.push_back(spec("OpenSSL library", join(env_.LibDir, lib), AccessRead, KindFile));
  specs.push_back(spec("openssl.cnf", join(env_.OpenSSLDir, "openssl.cnf"), AccessRead, KindFile));
  specs.push_back(spec("FIPS provider", env_.FIPSModule, AccessRead, KindFile, off));
  specs.push_back(spec("fipsmodule.cnf", join(env_.OpenSSLDir, "fipsmodule.cnf"), AccessRead, KindFile, off, false,
                       "the install step writes it with openssl fipsinstall"));
  if (!env_.LogPath.empty()) {
    specs.push_back(spec("controller log", env_.LogPath, AccessWrite, KindFile, true, true,
                         "the service creates it when it starts"));
  }
  // Tested even when LogPath is empty, unlike the log file itself.
  specs.push_back(spec("controller log dir", env_.LogDir, AccessWrite | AccessExec, KindDir));
  return specs;
}

// Looks each program up in the PATH of the process running the check. One that is missing is a
// failure but does not end the loop, so the remaining ones are still tested.
std::vector<Result> stubCheck::checkPrograms(const Context&, const PathChecker& pc) const {
  std::vector<Result> out;
  for (const auto& name : env_.Programs) {
    const std::string title = "program " + name;
    kryvane::Result<std::string> found = platform::lookPath(name);
    if (!found.ok()) {
      out.push_back(Fail("files.access", title, "is not found in the PATH: {}", found.error()));
      continue;
    }
    // Being found is not the last word: the resolved path goes through the same access test as the
    // other files.
    out.push_back(pc.checkPathDirect(spec(title, *found, AccessExec, KindFile)));
  }
  return out;
}

std::vector<Result> stubCheck::checkFiles(const Context& ctx) {
  // One checker serves both paths and programs, so they are judged for the same account.
  PathChecker pc(env_.User, env_.AsService);
  std::vector<Result> out = pc.checkPathsDirect(pathSpecs(ctx));
  // TempNote adds a Skip of its own, independent of whether pathSpecs listed a temp dir.
  if (!env_.TempNote.empty()) out.push_back(Skip("files.access", "temp dir", "{}", env_.TempNote));
  std::vector<Result> programs = checkPrograms(ctx, pc);
  out.insert(out.end(), programs.begin(), programs.end());
  return out;
}

}  // namespace kryvane::selfcheck::stubchecks
