/*
 * Turns a command text into a PowerShell process, runs it under a context and reports failures as
 * RunError. The blocking methods build a spec, drive the process through waitFor, and differ in
 * what they keep of the result. RunDetached stores a record and starts a thread; finishDetached
 * runs one of the blocking methods there and writes the result back for CheckDetached to copy out.
 * The records are shared between threads, so they are read and written under mu_.
 */
#include "commandrunner/commandrunner.h"

#include <fmt/format.h>

#include "base/text.h"
#include "logger/logger.h"
#include "platform/random.h"

namespace kryvane::commandrunner {

namespace {

// Keeps the first maxCapturedOutput bytes written to it.
class CappedCapture final : public Writer {
 public:
  // Bytes past the limit are dropped and still reported as written, so a long output does not fail
  // the run. With 4194300 of 4194304 bytes held, a write of 10 keeps 4; at the limit room is 0.
  Error write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    size_t room = maxCapturedOutput - std::min(maxCapturedOutput, text_.size());
    text_.append(bytes.substr(0, room));
    return {};
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Each Captured starts with two new buffers. The process spec gets copies of the pointers, so the
// method can still read the text after the process has ended.
struct Captured {
  std::shared_ptr<CappedCapture> out = std::make_shared<CappedCapture>();
  std::shared_ptr<CappedCapture> err = std::make_shared<CappedCapture>();
};

// Waits for a started process; ending `ctx` kills its process group. The
// error is the context's when the context ended first.
Error waitFor(const Context& ctx, platform::Process& p) {
  Error err;
  {
    // The callback holds p by reference, so its handle lives just for this block, around the wait.
    CallbackHandle stop = ctx.onDone([&p] { (void)p.kill(); });
    err = p.wait();
  }
  // The context's error replaces a failure only: a command that succeeded as the context ended
  // still returns nil.
  return (err && ctx.done()) ? ctx.err() : err;
}

// Starts and waits; start failures and exit failures alike.
Error runToEnd(const Context& ctx, platform::Process& p) {
  // With a context that has already ended the command is not started at all.
  if (ctx.done()) {
    return ctx.err();
  }
  if (Error e = p.start()) {
    return e;
  }
  return waitFor(ctx, p);
}

platform::ProcessSpec capturing(const std::string& command, const std::string& user, const Captured& c) {
  platform::ProcessSpec spec = getCmd(command, user);
  spec.stdoutTo = c.out;
  spec.stderrTo = c.err;
  return spec;
}

// Reads the buffers at the moment of the call, so call it once the process has ended or failed to
// start; in the latter case both texts are empty.
Error runError(const Error& err, const Captured& c) { return makeRunError({err, c.out->text(), c.err->text()}); }

}  // namespace

std::string runErrorText(const RunError* e) {
  if (e == nullptr) {
    return std::string(nilText);
  }
  return fmt::format("command failed with message: {}: STDOUT: {} STDERR: {}", e->Err.text(), e->Stdout, e->Stderr);
}

Error makeRunError(RunError e) {
  // Text and cause are taken first, because e is moved into the payload below.
  std::string text = runErrorText(&e);
  Error cause = e.Err;
  return Error::withPayload(std::move(e), std::move(text), std::move(cause));
}

nlohmann::ordered_json toJSON(const DetachedCommand& d) {
  // The order of these assignments is the order of the keys in the output.
  nlohmann::ordered_json j;
  j["id"] = d.ID;
  j["status"] = d.Status;
  j["output"] = d.Output;
  j["exit_code"] = d.ExitCode;
  j["error"] = d.Err ? nlohmann::ordered_json(d.Err.text()) : nlohmann::ordered_json(nullptr);
  return j;
}

platform::ProcessSpec getCmd(const std::string& command, const std::string& user) {
  platform::ProcessSpec spec;
  if (user.empty()) {
    spec.program = "powershell";
    spec.args = {"-c", command};
  } else {
    spec.program = "runas";
    spec.args = {"/user:" + user, "powershell", "-c", command};
  }
  // A stop must be able to end the command with everything it started.
  spec.ownGroup = true;
  return spec;
}

// Blocks until each detached run has ended. The threads use this object, and destroying a thread
// that was not joined would terminate the program.
commandExec::~commandExec() {
  for (auto& t : tasks_) {
    t.join();
  }
}

Result<DetachedCommand> commandExec::CheckDetached(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = detached_.find(id);
  if (it == detached_.end()) {
    return Error("No such command");
  }
  return it->second;
}

void commandExec::Run(const Context& ctx, const std::string& command, const std::string& user) {
  platform::Process p(getCmd(command, user));
  (void)runToEnd(ctx, p);
}

std::pair<int, Error> commandExec::RunAndCaptureExitCode(const Context& ctx, const std::string& command,
                                                         const std::string& user) {
  platform::Process p(getCmd(command, user));
  if (Error e = p.start()) {
    logger::Error("cmd.Start failed on command {} with error: {}", command, e.text());
  }
  // A failed start does not return above: wait() on the process that never started supplies the
  // error, which goes back with code 1. The cause of the failed start is only in the log.
  Error err = p.started() ? waitFor(ctx, p) : p.wait();
  if (!err) {
    return {0, {}};
  }
  // A non-zero exit is a result, not a failure to log: "exit 3" gives 3 and its error. Once the
  // context has ended the code no longer counts, and the run falls through to 1.
  if (const auto* st = err.as<platform::ExitStatus>(); st != nullptr && !ctx.done()) {
    return {st->code, err};
  }
  logger::Error("cmd.Wait failed on command {} with error: {}", command, err.text());
  return {1, err};
}

std::pair<std::string, Error> commandExec::RunAndCaptureOutput(const Context& ctx, const std::string& command,
                                                               const std::string& user) {
  Captured c;
  platform::Process p(capturing(command, user, c));
  if (Error e = runToEnd(ctx, p)) {
    // On failure the output keeps its final line feed, as in the RunError.
    return {c.out->text(), runError(e, c)};
  }
  std::string out = c.out->text();
  // Just one line feed goes: "x\n\n" becomes "x\n", and "a\r\n" keeps its carriage return. back()
  // must not be called on an empty string, hence the first test.
  if (!out.empty() && out.back() == '\n') {
    out.pop_back();
  }
  return {out, {}};
}

Error commandExec::RunAndCaptureOutputOnError(const Context& ctx, const std::string& command, const std::string& user) {
  Captured c;
  platform::Process p(capturing(command, user, c));
  if (Error e = runToEnd(ctx, p)) {
    return runError(e, c);
  }
  return {};
}

Error commandExec::RunAndPassArgsOnRuntime(const Context& ctx, const std::string& command, const std::string& user,
                                           const std::vector<std::string>& inputs) {
  Captured c;
  platform::Process p(capturing(command, user, c));
  // Start and wait are separate calls here, instead of runToEnd, because the lines are fed between
  // them through a pipe opened before the start.
  if (Error e = p.openStdinPipe()) {
    return runError(e, c);
  }
  if (Error e = p.start()) {
    return runError(e, c);
  }
  for (const auto& line : inputs) {
    (void)p.writeStdin(ctx, line + "\n");  // a command that stops reading just ends the feed
  }
  // The end of the input tells a command that reads it all that nothing
  // more comes; without it such a command would never end.
  (void)p.closeStdin();
  if (Error e = waitFor(ctx, p)) {
    return runError(e, c);
  }
  return {};
}

std::pair<DetachedCommand, Error> commandExec::RunDetached(const Context& ctx, const std::string& command,
                                                           const std::string& user, const std::string& mode) {
  auto id = platform::RandomUUID();
  if (!id) {
    return {DetachedCommand{}, id.error()};
  }
  DetachedCommand record;
  record.ID = *id;
  record.Status = std::string(CMDStatusInProgress);
  {
    std::lock_guard lock(mu_);
    // The record goes in before the thread starts, so finishDetached and a caller with the ID will
    // find it. The thread gets its own copies of the arguments, as the caller's may be gone when
    // it runs.
    detached_[record.ID] = record;
    tasks_.emplace_back([this, id = *id, ctx, command, user, mode] { finishDetached(id, ctx, command, user, mode); });
  }
  // This local copy says in_progress even if the run has finished by now.
  return {record, {}};
}

void commandExec::finishDetached(const std::string& id, const Context& ctx, const std::string& command,
                                 const std::string& user, const std::string& mode) {
  DetachedCommand result;
  // The command runs without mu_, so lookups and new runs are not held up. Fields a mode does not
  // fill keep their defaults: a failed capture run still shows exit code 0. An unknown mode runs
  // nothing and ends as a finished record with an error.
  if (mode == RunModeCapture) {
    auto [out, err] = RunAndCaptureOutput(ctx, command, user);
    result.Output = std::move(out);
    result.Err = err;
  } else if (mode == RunModeCaptureOnError) {
    result.Err = RunAndCaptureOutputOnError(ctx, command, user);
  } else if (mode == RunModeCaptureExitCode) {
    auto [code, err] = RunAndCaptureExitCode(ctx, command, user);
    result.ExitCode = code;
    result.Err = err;
  } else {
    result.Err = Error("Invalid mode");
  }
  std::lock_guard lock(mu_);
  // Set field by field, since result has no ID and assigning it whole would wipe the stored one.
  DetachedCommand& d = detached_[id];
  d.Status = std::string(CMDStatusFinished);
  d.Err = result.Err;
  d.Output = std::move(result.Output);
  d.ExitCode = result.ExitCode;
}

}  // namespace kryvane::commandrunner
