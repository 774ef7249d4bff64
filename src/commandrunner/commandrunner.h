// The command runner: PowerShell commands and scripts, their outputs and
// failures in one error type.
//
// Every operation takes a Context: ending it kills the command's process
// group, so a stop never waits on a command that hangs.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/process.h"

namespace kryvane::commandrunner {

// The failure of a command run: the underlying error and both outputs.
struct RunError {
  Error Err;           // start failure, non-zero exit, and the like
  std::string Stdout;  // everything the command wrote to standard output
  std::string Stderr;  // everything it wrote to standard error
};

// "command failed with message: %s: STDOUT: %s STDERR: %s"; "<nil>" for none.
std::string runErrorText(const RunError* e);
// An Error carrying `e` (find it with as<RunError>()); its cause is e.Err.
Error makeRunError(RunError e);

// Each captured output keeps at most this many bytes (the first ones); a
// command that writes more cannot exhaust the service's memory.
inline constexpr size_t maxCapturedOutput = 4U << 20U;

// Status texts of a detached run.
inline constexpr std::string_view CMDStatusInProgress = "in_progress";
inline constexpr std::string_view CMDStatusFinished = "finished";

// Run modes of a detached run.
inline constexpr std::string_view RunModeCapture = "run_and_capture";
inline constexpr std::string_view RunModeCaptureOnError = "run_and_capture_on_error";
inline constexpr std::string_view RunModeCaptureExitCode = "run_and_capture_exit_code";

struct DetachedCommand {
  std::string ID;      // a random UUID
  std::string Status;  // CMDStatusInProgress, then CMDStatusFinished
  std::string Output;
  int ExitCode = 0;
  Error Err;  // the run's error
};
// JSON keys in order: id, status, output, exit_code, error (the error's text,
// null when none).
nlohmann::ordered_json toJSON(const DetachedCommand& d);

// The process that runs `command` for `user` (empty: the current account):
// powershell -c COMMAND, or runas /user:USER powershell -c COMMAND. The
// command text is one argument. On Linux powershell is looked up in PATH.
platform::ProcessSpec getCmd(const std::string& command, const std::string& user);

class IRunCommand {
 public:
  virtual ~IRunCommand() = default;
  // A copy of the detached run's record, or "No such command".
  virtual Result<DetachedCommand> CheckDetached(const std::string& id) = 0;
  // Runs and waits; output and failure are dropped.
  virtual void Run(const Context& ctx, const std::string& command, const std::string& user) = 0;
  // 0 and nil on success; the exit code and the exit error on a non-zero
  // exit; 1 and the error on any other failure.
  virtual std::pair<int, Error> RunAndCaptureExitCode(const Context& ctx, const std::string& command,
                                                      const std::string& user) = 0;
  // Standard output (without one final line feed on success) and nil, or
  // the output and a RunError.
  virtual std::pair<std::string, Error> RunAndCaptureOutput(const Context& ctx, const std::string& command,
                                                            const std::string& user) = 0;
  // Nil, or a RunError with both outputs.
  virtual Error RunAndCaptureOutputOnError(const Context& ctx, const std::string& command, const std::string& user) = 0;
  // Writes each input line (with a line feed) to the command's standard
  // input; nil or a RunError.
  virtual Error RunAndPassArgsOnRuntime(const Context& ctx, const std::string& command, const std::string& user,
                                        const std::vector<std::string>& inputs) = 0;
  // Starts the command in `mode` on a thread of the runner and returns a
  // copy of its record at once.
  virtual std::pair<DetachedCommand, Error> RunDetached(const Context& ctx, const std::string& command,
                                                        const std::string& user, const std::string& mode) = 0;
};

// The runner the program uses. Its detached runs are joined when it is
// destroyed (ending their context first makes that prompt).
class commandExec final : public IRunCommand {
 public:
  commandExec() = default;
  ~commandExec() override;
  commandExec(const commandExec&) = delete;
  commandExec& operator=(const commandExec&) = delete;

  Result<DetachedCommand> CheckDetached(const std::string& id) override;
  void Run(const Context& ctx, const std::string& command, const std::string& user) override;
  std::pair<int, Error> RunAndCaptureExitCode(const Context& ctx, const std::string& command,
                                              const std::string& user) override;
  std::pair<std::string, Error> RunAndCaptureOutput(const Context& ctx, const std::string& command,
                                                    const std::string& user) override;
  Error RunAndCaptureOutputOnError(const Context& ctx, const std::string& command, const std::string& user) override;
  Error RunAndPassArgsOnRuntime(const Context& ctx, const std::string& command, const std::string& user,
                                const std::vector<std::string>& inputs) override;
  std::pair<DetachedCommand, Error> RunDetached(const Context& ctx, const std::string& command, const std::string& user,
                                                const std::string& mode) override;

 private:
  void finishDetached(const std::string& id, const Context& ctx, const std::string& command, const std::string& user,
                      const std::string& mode);

  std::mutex mu_;
  std::map<std::string, DetachedCommand> detached_;
  std::vector<std::thread> tasks_;
};

}  // namespace kryvane::commandrunner
