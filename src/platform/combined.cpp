// Commands with their combined output, on top of Process: the same on
// every system.
#include <mutex>

#include "platform/environ.h"
#include "platform/process.h"

namespace kryvane::platform {

namespace {

// Collects everything written to it.
class StringWriter final : public Writer {
 public:
  Error write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_.append(bytes);
    return {};
  }
  std::string take() {
    std::lock_guard lock(mu_);
    return std::move(text_);
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Starts with this process's environment (env == nullptr) or the given one.
CombinedOutput runCombined(const Context& ctx, const std::string& program,
                           const std::vector<std::string>& args, const std::string& workDir,
                           const std::vector<std::string>* env) {
  CombinedOutput out;
  if (ctx.done()) {
    out.err = ctx.err();
    return out;
  }
  auto sink = std::make_shared<StringWriter>();
  ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.workDir = workDir;
  if (env != nullptr) {
    spec.env = *env;
  }
  spec.stdoutTo = sink;
  spec.stderrTo = sink;
  Process p(std::move(spec));
  if (Error e = p.start()) {
    out.err = e;
    return out;
  }
  Error err;
  {
    CallbackHandle stop = ctx.onDone([&p] { (void)p.kill(); });
    err = p.wait();
  }
  out.output = sink->take();
  out.err = ctx.done() ? ctx.err() : err;
  return out;
}

}  // namespace

CombinedOutput runCombinedOutput(const Context& ctx, const std::string& program,
                                 const std::vector<std::string>& args, const std::string& workDir) {
  return runCombined(ctx, program, args, workDir, nullptr);
}

CombinedOutput runCombinedOutputEnv(const Context& ctx, const std::string& program,
                                    const std::vector<std::string>& args, const std::string& workDir,
                                    const std::vector<std::string>& env) {
  return runCombined(ctx, program, args, workDir, &env);
}

}  // namespace kryvane::platform
