/*
 * Finds a system program on a fixed search path and runs it with a small fixed environment,
 * handing back its outputs, exit code and error as one record. A request for another account or an
 * unknown program ends before anything is started, with exit code -1 and the reason in Err.
 */
#include "selfcheck/command.h"

#include "base/text.h"
#include "platform/exec.h"
#include "platform/files.h"
#include "selfcheck/engine.h"

namespace kryvane::selfcheck {

namespace {

constexpr std::chrono::milliseconds kDrainAfterStop{2000};

// The first directory of runnerPath holding an executable regular file.
std::string locate(const std::string& name) {
  // A name with a slash is taken as a path and returned without a search or a file test.
  if (name.find('/') != std::string::npos) return name;
  std::string_view dirs = runnerPath;
  for (;;) {
    size_t sep = dirs.find(platform::pathListSeparator);
    // On the last entry `sep` is npos, so substr takes the whole rest. An empty entry stands for
    // the current folder.
    std::string dir(dirs.substr(0, sep));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    auto info = platform::statFile(candidate);
    if (info.ok() && info->regular && info->anyExecuteBit) return candidate;
    if (sep == std::string_view::npos) return {};
    dirs.remove_prefix(sep + 1);
  }
}

}  // namespace

std::string Command::Output() const {
  // The outer trim removes the joining line feed when one side is empty: "" and "x\n" give "\nx",
  // then "x".
  return std::string(trimSpace(std::string(trimSpace(Stdout)) + "\n" + std::string(trimSpace(Stderr))));
}

bool Command::NotFound() const { return Err.is(platform::errProgramNotFound()); }

Command ExecRunner::Run(const Context& ctx, const std::string& asUser, const std::string& name,
                        const std::vector<std::string>& args) const {
  Command c;
  // CurrentUser is empty when the account can't be determined, so any named user is then refused.
  if (!asUser.empty() && asUser != CurrentUser()) {
    c.ExitCode = -1;
    c.Err = Error("running a check as another user is not supported on this OS");
    return c;
  }
  std::string path = locate(name);
  if (path.empty()) {
    c.ExitCode = -1;
    c.Err = platform::programNotFound(name);
    return c;
  }
  const std::vector<std::string> env = {"PATH=" + std::string(runnerPath), "LANG=C", "LC_ALL=C"};
  auto out = platform::runProgram(ctx, path, args, env, kDrainAfterStop);
  c.Stdout = std::move(out.out);
  c.Stderr = std::move(out.err);
  c.ExitCode = out.exitCode;
  c.Err = out.error;
  return c;
}

const Runner& DefaultRunner() {
  static const ExecRunner r;
  return r;
}

std::string_view Kind::String() const {
  switch (value) {
    case 1: return "a file";
    case 2: return "a directory";
    case 3: return "a socket";
    default: return "anything";
  }
}

}  // namespace kryvane::selfcheck
