// What process.h gives the same way on every system: the life of a Process
// object (the backend holds its state and does the system's part), and
// commands with their combined output on top of it.
#include "platform/process.h"

#include "platform/combinedoutput.h"

namespace kryvane::platform {

Process::Process(ProcessSpec spec) : spec_(std::move(spec)), st_(newState()) {}

// A child still running is killed and reaped, and the output threads are
// joined, before the state goes.
Process::~Process() {
  if (unreaped()) {
    (void)kill();
    (void)wait();
  }
}

CombinedOutput detail::runCombined(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                                   const std::string& workDir, const std::vector<std::string>* env) {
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

CombinedOutput runCombinedOutput(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                                 const std::string& workDir) {
  return detail::runCombined(ctx, program, args, workDir, nullptr);
}

}  // namespace kryvane::platform
