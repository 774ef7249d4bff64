#include "supervisor/runner.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "logger/logger.h"
#include "platform/environ.h"

namespace kryvane::supervisor {

namespace {

// This process's environment, plus LD_LIBRARY_PATH for a `lib` directory
// beside the executable. The entry is appended: the later one wins over an
// inherited value when the process starts.
std::vector<std::string> controllerEnvironment(const std::string& program) {
  std::vector<std::string> env = platform::environment();
  std::filesystem::path lib = std::filesystem::path(program).parent_path() / "lib";
  std::error_code ec;
  if (std::filesystem::is_directory(lib, ec)) {
    env.push_back("LD_LIBRARY_PATH=" + lib.string());
  }
  return env;
}

// The waiting task's delivery: the exit result, once, with a wake-up for a
// caller that waits for it or for its context.
struct ExitBox {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  Error err;
};

// Joins the waiting task on every road out of runController.
class Waiter {
 public:
  Waiter(std::shared_ptr<platform::Process> p, std::shared_ptr<ExitBox> box)
      : thread_([p = std::move(p), box = std::move(box)] {
          Error e = p->wait();
          std::lock_guard lock(box->mu);
          box->err = std::move(e);
          box->ended = true;
          box->cv.notify_all();
        }) {}
  ~Waiter() { thread_.join(); }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

 private:
  std::thread thread_;
};

RunOutcome classifyExit(const Error& err) {
  if (!err) {
    return {execResult::execResultClean, {}};
  }
  Error wrapped = err.wrap("VM controller exited with non-zero exit code");
  return {isTransientExecErr(err) ? execResult::execResultTransient : execResult::execResultFailed, wrapped};
}

// The stop: close the input, allow the grace period, then kill.
void stopController(platform::Process& p, ExitBox& box, std::chrono::milliseconds grace) {
  logger::Info("Stopping VM controller due to external signal");
  if (Error e = p.closeStdin()) {
    logger::Error("Error closing stdin pipe: {}", e.text());
  }
  std::unique_lock lock(box.mu);
  if (box.cv.wait_for(lock, grace, [&box] { return box.ended; })) {
    return;
  }
  lock.unlock();
  logger::Warning("VM controller did not stop gracefully in {}, killing", durationText(grace));
  (void)p.kill();  // fails only when the process has just ended by itself
  lock.lock();
  box.cv.wait(lock, [&box] { return box.ended; });
}

}  // namespace

std::shared_ptr<Writer> controllerOutput(const std::shared_ptr<Writer>& logOutput) {
  return logger::instance().CreatePassthrough(logOutput);
}

bool isTransientExecErr(const Error& err) {
  const auto* st = err.as<platform::ExitStatus>();
  return st != nullptr && st->signal == 0 && st->code == platform::nativeExitCode(transientExitStatus);
}

RunOutcome runController(const Context& ctx, const std::shared_ptr<platform::Process>& process, std::string_view config,
                         std::chrono::milliseconds gracePeriod, const std::function<void()>& afterStart) {
  if (Error e = process->openStdinPipe()) {
    return {execResult::execResultFailed, e.wrap("failed to set up pipe for controller stdin")};
  }
  process->spec().env = controllerEnvironment(process->spec().program);
  if (ctx.done()) {
    // Stopped before the start: nothing to run, nothing to wait for.
    return {execResult::execResultKilled, {}};
  }
  logger::Info("Executing VM Controller");
  Error started = process->start();
  if (afterStart) {
    afterStart();
  }
  if (started) {
    return {execResult::execResultFailed, started.wrap("VM Controller failed to start")};
  }
  // The waiting task runs during the write too, so that the write also
  // ends when the controller does.
  auto box = std::make_shared<ExitBox>();
  Waiter waiter(process, box);
  if (!config.empty()) {
    // A stop ends the write: a controller that never reads its input cannot
    // hold the stub here. That is not a failure to report.
    Error e = process->writeStdin(ctx, config);
    if (e && !(e.isStop() && ctx.done())) {
      logger::Error("runController: failed to pass config to VMC with error {}", e.text());
    }
  }
  bool ended = false;
  {
    CallbackHandle wake = ctx.onDone([box] {
      std::lock_guard lock(box->mu);
      box->cv.notify_all();
    });
    std::unique_lock lock(box->mu);
    box->cv.wait(lock, [&] { return box->ended || ctx.done(); });
    ended = box->ended;
  }
  if (ended) {
    (void)process->closeStdin();  // the input stays open until the end
    std::lock_guard lock(box->mu);
    return classifyExit(box->err);
  }
  stopController(*process, *box, gracePeriod);
  return {execResult::execResultKilled, {}};
}

}  // namespace kryvane::supervisor
