// Running a program with its outputs kept apart and an environment of its
// own, for probes that read what a system tool says.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace kryvane::platform {

// The separator of directory lists such as PATH.
inline constexpr char pathListSeparator =
#ifdef _WIN32
    ';';
#else
    ':';
#endif

// The program `name` found in PATH: only absolute entries are searched (an
// empty or relative entry, which would name the current folder, is
// skipped), never the program's own or the current folder. On Windows a
// name without extension is tried with .exe, .com, .bat and .cmd. A name
// holding a path separator is used as it is. programNotFound otherwise.
Result<std::string> lookPath(const std::string& name);

// The error of a program that was looked for and not found; test with is().
const Error& errProgramNotFound();
// "exec: "NAME": executable file not found in $PATH", carrying
// errProgramNotFound().
Error programNotFound(const std::string& name);

struct ProgramOutput {
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
  // 0 on success; the exit status when the program ended with a failure
  // status; -1 when it did not start, was killed or ended otherwise.
  int exitCode = -1;
  // nil on success; otherwise a start failure, "exit status N" (with an
  // ExitStatus payload, platform/process.h), "signal: ..." or the context's
  // error when the context ended first.
  Error error;
};

// Runs the program at `path` (used as it is, never looked up) with `args`
// and exactly the environment `env` ("NAME=value" entries), standard input
// empty. When `ctx` ends the program is killed and its outputs are read for
// at most `drain` more (a child it left behind may hold them open).
ProgramOutput runProgram(const Context& ctx, const std::string& path, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, std::chrono::milliseconds drain);

}  // namespace kryvane::platform
