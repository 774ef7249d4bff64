// Inside the posix backend: starting a child with its descriptors, working
// directory, signal state and process group set up before it runs.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kryvane::platform {

// What the child does before it runs the program.
struct ChildSetup {
  // Descriptor steps, in order: `from` is duplicated onto `to`; a negative
  // `from` opens /dev/null onto `to` with `openFlags` instead.
  struct FdStep {
    int from = -1;
    int to = -1;
    int openFlags = 0;
  };
  std::vector<FdStep> fds;
  std::string workDir;    // empty: the parent's
  bool ownGroup = false;  // a process group of its own
  // SIGKILL when the parent ends (PR_SET_PDEATHSIG). The kernel sends it
  // when the thread that started the child ends.
  bool endsWithParent = false;
};

// Starts `program` (looked up in PATH when it has no slash) with `argv` and
// `envp` (null-terminated). The child starts with no blocked signals and the
// default action for the signals this process handles or ignores. Returns 0
// and the child's id, or the errno value of the failure (also one the child
// met before it ran the program).
int spawnChild(pid_t& pid, const std::string& program, const ChildSetup& setup, char* const argv[], char* const envp[]);

}  // namespace kryvane::platform
