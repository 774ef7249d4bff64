#include "platform/exec.h"

#include "platform/process.h"

namespace kryvane::platform {

// A Process with two pipes. Once the program has ended the outputs are
// read only as far as they are already written, so a child it left behind
// holding them open costs nothing: `drain` is never waited out.
ProgramOutput runProgram(const Context& ctx, const std::string& path, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, std::chrono::milliseconds /*drain*/) {
  ProgramOutput po;
  if (ctx.done()) {
    po.error = ctx.err();
    return po;
  }
  auto out = std::make_shared<StringWriter>();
  auto err = std::make_shared<StringWriter>();
  ProcessSpec spec;
  // CreateProcess searches the folders only for a bare name: a name gets
  // the current folder in front, so it is used as it is.
  spec.program = path.find_first_of("/\\") == std::string::npos ? ".\\" + path : path;
  spec.args = args;
  spec.env = env;
  spec.stdoutTo = out;
  spec.stderrTo = err;
  Process p(std::move(spec));
  if (Error e = p.start()) {
    po.error = e;
    return po;
  }
  Error result;
  {
    CallbackHandle kill = ctx.onDone([&p] { (void)p.kill(); });
    result = p.wait();
  }
  po.out = out->take();
  po.err = err->take();
  if (!result) {
    po.exitCode = 0;
  } else if (ctx.done()) {
    po.error = ctx.err();
  } else {
    po.error = result;
    const auto* es = result.as<ExitStatus>();
    po.exitCode = es != nullptr ? es->code : -1;
  }
  return po;
}

}  // namespace kryvane::platform
