// Processes: the running executable, the session kind, short commands
// whose combined output is captured, and long-running children with a
// standard-input pipe, their own environment and redirected output.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/writer.h"

namespace kryvane::platform {

// Absolute path of the running executable.
Result<std::string> executablePath();

// The program's arguments as UTF-8, argument 0 first. Linux: `argv` as it
// is. Windows: the process's wide-character command line, split the way
// the C runtime splits it (the narrow `argv` there has lost every character
// outside the code page).
std::vector<std::string> commandLineArguments(int argc, char** argv);

// Whether the process runs in an interactive session. Windows: a process
// that the service control manager (services.exe) started is not (Wine
// gives services the Interactive group); otherwise the first of the
// Interactive (S-1-5-4) or Service (S-1-5-6) groups in the token decides.
// Linux: not interactive when started by a service manager (KRYVANE_SERVICE
// or systemd's NOTIFY_SOCKET in the environment), interactive otherwise.
Result<bool> isInteractiveSession();

// The exit status of a finished command, carried as an Error payload.
struct ExitStatus {
  int code = 0;    // exit code; -1 when killed by a signal
  int signal = 0;  // the signal that ended it, 0 when it exited
};

struct CombinedOutput {
  // nil on exit code 0; otherwise a start failure, or "exit status N" with
  // an ExitStatus payload, or the context's error when it ended first.
  Error err;
  std::string output;  // standard output and standard error interleaved
};

// Runs `program` (looked up in PATH when it has no slash) with `args` in
// `workDir` (empty: the current directory), standard input empty, and waits.
// Ending `ctx` kills the process.
CombinedOutput runCombinedOutput(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                                 const std::string& workDir);

// The exit code that a process ending with the Windows status `status` shows
// on this system: Windows keeps all 32 bits; POSIX keeps the low 8
// (0xC0000043 reads as 67).
int nativeExitCode(uint32_t status);

// How a child process is started.
struct ProcessSpec {
  std::string program;            // path; looked up in PATH when it has no slash
  std::vector<std::string> args;  // the arguments after the program name
  std::string workDir;            // empty: this process's working directory
  // The whole environment as "NAME=value" entries; none: this process's. A
  // later entry replaces an earlier one of the same name (names compared as
  // the system does: without regard to case on Windows, exactly on POSIX).
  std::optional<std::vector<std::string>> env;
  // Destinations of the outputs; nullptr discards. A file writer of this
  // layer is handed to the child directly; any other writer is fed by a
  // thread of the process object from a pipe.
  std::shared_ptr<Writer> stdoutTo;
  std::shared_ptr<Writer> stderrTo;
  bool stdinPipe = false;  // a pipe the caller writes; otherwise empty input
  // The child leads a process group of its own: the console's Ctrl+C does
  // not reach it, and kill() ends the whole group (a script's children too).
  bool ownGroup = false;
  // The child is killed when this process ends, however it ends (a crash,
  // SIGKILL, TerminateProcess), so that it never runs on beside a new start
  // of this program. Windows: a job object with
  // JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE holds the child and every process it
  // starts. Linux: the child asks for PR_SET_PDEATHSIG (SIGKILL) before it
  // runs the program; the kernel sends it when the thread that started the
  // child ends, so start it from a thread that outlives it.
  bool endsWithParent = false;
};

// One child process from start to end. Start, stdin, wait and kill may be
// called from different threads; kill after the end does nothing harmful
// (the process is reaped only under the object's lock, so a later kill can
// never reach another process that reuses its id). The destructor kills and
// reaps a child still running and joins the output threads.
class Process {
 public:
  explicit Process(ProcessSpec spec);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The description; change it only before start().
  ProcessSpec& spec() { return spec_; }
  [[nodiscard]] const ProcessSpec& spec() const { return spec_; }

  // Makes the standard-input pipe now (as spec().stdinPipe does at start),
  // so that its failure can be told apart from a failure to start.
  Error openStdinPipe();
  // Starts the child. Errors: "exec: \"prog\": <reason>", pipe failures.
  Error start();
  [[nodiscard]] bool started() const;

  // Writes all of `data` to the standard-input pipe. Returns early with the
  // context's error when `ctx` ends first (a child that never reads cannot
  // hold the caller), or the write's error (the child closed its input).
  Error writeStdin(const Context& ctx, std::string_view data);
  // Closes the standard-input pipe: the child reads end of file. Closing
  // twice, or without a pipe, returns an error and does nothing.
  Error closeStdin();

  // Blocks until the child has ended, then reaps it, closes the input pipe
  // and waits for the output threads. Nil on exit code 0; otherwise
  // "exit status N" or "signal: NAME" with an ExitStatus payload. Call it
  // from one thread, once; later calls return the same result.
  Error wait();
  // Forced termination (SIGKILL; TerminateProcess). An error when the child
  // was never started or has been reaped; nothing is signalled then.
  Error kill();

 private:
  // The system's part, kept by the backend (State is complete only there).
  struct State;
  struct StateDeleter {
    void operator()(State* st) const;
  };
  static std::unique_ptr<State, StateDeleter> newState();
  // Started and not yet reaped: the destructor kills and reaps it then.
  [[nodiscard]] bool unreaped() const;

  ProcessSpec spec_;
  std::unique_ptr<State, StateDeleter> st_;
};

}  // namespace kryvane::platform
