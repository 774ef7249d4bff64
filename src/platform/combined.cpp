// Commands with their combined output, on top of Process: the same on
// every system.

#include "platform/environ.h"
#include "platform/process.h"

namespace kryvane::platform {

namespace {

// Starts with this process's environment (env == nullptr) or the given one.
CombinedOutput runCombined(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                           const std::string& workDir, const std::vector<std::string>* env) {
  CombinedOutput out;
  // A context that has already ended gives its own error with empty output, and no process is
  // started.
  if (ctx.done()) {
    out.err = ctx.err();
    return out;
  }
  auto sink = std::make_shared<StringWriter>();
  ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.workDir = workDir;
  // Null and empty differ here: null leaves the spec's environment untouched, while an empty list
  // is still assigned.
  if (env != nullptr) {
    spec.env = *env;
  }
  // Both streams share one writer, so the caller gets a single text.
  spec.stdoutTo = sink;
  spec.stderrTo = sink;
  Process p(std::move(spec));
  if (Error e = p.start()) {
    out.err = e;
    return out;
  }
  Error err;
  {
    // The callback refers to p, so the handle is confined to this block around the wait.
    CallbackHandle stop = ctx.onDone([&p] { (void)p.kill(); });
    err = p.wait();
  }
  out.output = sink->take();
  // A context that has ended takes precedence over the error from wait, which may merely reflect
  // the kill. Output collected until then is still returned.
  out.err = ctx.done() ? ctx.err() : err;
  return out;
}

}  // namespace

CombinedOutput runCombinedOutput(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                                 const std::string& workDir) {
  return runCombined(ctx, program, args, workDir, nullptr);
}

CombinedOutput runCombinedOutputEnv(const Context& ctx, const std::string& program,
                                    const std::vector<std::string>& args, const std::string& workDir,
                                    const std::vector<std::string>& env) {
  return runCombined(ctx, program, args, workDir, &env);
}

}  // namespace kryvane::platform
