// The controller runner: runs one VM controller process to its end and
// classifies how it ended.
//
// The controller reads its JSON configuration from standard input and ends
// by itself when that input closes. A stop (the context ending) closes the
// input, allows the controller a grace period, then kills it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/writer.h"
#include "platform/process.h"

namespace kryvane::supervisor {

// How one controller run ended.
enum class execResult : uint8_t {
  execResultFailed = 0,     // not started, or a non-zero exit that is not transient
  execResultClean = 1,      // exit code 0
  execResultKilled = 2,     // the context ended; the controller was stopped
  execResultTransient = 3,  // exit status 0xC0000043 (STATUS_SHARING_VIOLATION)
};

// The Windows status by which a controller reports a transient failure; on
// Linux a process shows its low byte (67).
inline constexpr uint32_t transientExitStatus = 0xC0000043U;

// How long a controller has to end after its input closed before it is killed.
inline constexpr std::chrono::seconds stopGracePeriod{15};

// Where the controller's standard output and standard error go when the
// service writes a log: a pipe this process reads, whose bytes join
// `logOutput` as whole, unchanged lines, in order with the lines the service
// logs there meanwhile (Logger::CreatePassthrough of the process-wide
// logger; `logOutput` must be one of its outputs by then). Reading never
// holds the controller longer than a write to the log takes, and every byte
// it wrote before it ended is written. One per controller run.
std::shared_ptr<Writer> controllerOutput(const std::shared_ptr<Writer>& logOutput);

// True exactly when `err` is a process exit error (it carries the ended
// process's ExitStatus) whose exit code is the transient status.
bool isTransientExecErr(const Error& err);

struct RunOutcome {
  execResult result = execResult::execResultFailed;
  Error err;  // nil for Clean and Killed
};

// Runs `process` (not yet started; its program, arguments and optionally its
// working directory and output destinations are set) to its end. Adds the
// standard-input pipe and the environment: this process's, plus
// LD_LIBRARY_PATH naming the `lib` directory beside the executable when that
// directory exists. Writes `config` (when not empty) to the input and leaves
// the input open. The process object may be shared: another thread may
// kill() it meanwhile. Returns only when the process has ended or could not
// be started. `gracePeriod` is stopGracePeriod except in tests. `afterStart`
// (may be empty) is called once the start has returned, started or not.
RunOutcome runController(const Context& ctx, const std::shared_ptr<platform::Process>& process, std::string_view config,
                         std::chrono::milliseconds gracePeriod = stopGracePeriod,
                         const std::function<void()>& afterStart = {});

}  // namespace kryvane::supervisor
