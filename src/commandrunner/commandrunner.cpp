#include "commandrunner/commandrunner.h"

namespace kryvane::commandrunner {

std::string runErrorText(const RunError*) { return "<nil>"; }
Error makeRunError(RunError e) { return e.Err; }
nlohmann::ordered_json toJSON(const DetachedCommand&) { return {}; }
platform::ProcessSpec getCmd(const std::string&, const std::string&) { return {}; }

commandExec::~commandExec() = default;
Result<DetachedCommand> commandExec::CheckDetached(const std::string&) { return Error("No such command"); }
void commandExec::Run(const Context&, const std::string&, const std::string&) {}
std::pair<int, Error> commandExec::RunAndCaptureExitCode(const Context&, const std::string&, const std::string&) {
  return {1, Error("not implemented")};
}
std::pair<std::string, Error> commandExec::RunAndCaptureOutput(const Context&, const std::string&,
                                                               const std::string&) {
  return {"", Error("not implemented")};
}
Error commandExec::RunAndCaptureOutputOnError(const Context&, const std::string&, const std::string&) {
  return Error("not implemented");
}
Error commandExec::RunAndPassArgsOnRuntime(const Context&, const std::string&, const std::string&,
                                           const std::vector<std::string>&) {
  return Error("not implemented");
}
std::pair<DetachedCommand, Error> commandExec::RunDetached(const Context&, const std::string&, const std::string&,
                                                           const std::string&) {
  return {{}, Error("not implemented")};
}

}  // namespace kryvane::commandrunner
