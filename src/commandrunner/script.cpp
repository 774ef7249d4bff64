#include "commandrunner/script.h"

#include <fmt/format.h>

#include "logger/logger.h"
#include "platform/tempfile.h"

namespace kryvane::commandrunner {

namespace {

// A PowerShell single-quoted string: nothing inside is expanded, and a
// quote is written twice. A path with spaces stays one argument.
std::string powershellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') {
      out += '\'';
    }
  }
  out += '\'';
  return out;
}

// Removes the script file on every road out of runScriptCommon.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit() {
    if (Error e = platform::removeFile(path_)) {
      logger::Warning("failed to remove temporary script file {}: {}", path_, e.text());
    }
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::string path_;
};

}  // namespace

Error runScriptCommon(const Context& ctx, std::string_view script, std::string_view kind, std::string_view pattern,
                      bool logOutputOnFailure, IRunCommand& runner, std::string_view command,
                      const std::string& tempDir) {
  auto file = platform::createTempFile(tempDir, pattern);
  if (!file) {
    return file.error().wrap(fmt::format("failed to create temporary file for {} script", kind));
  }
  RemoveOnExit remove(file->path());
  Error written = file->write(script);
  if (!written) {
    written = file->syncAndClose();
  }
  if (written) {
    return written.wrap(fmt::format("failed to write {} script to temporary file", kind));
  }
  std::string text = fmt::format("{} {}", command, powershellQuote(file->path()));
  Error err = runner.RunAndCaptureOutputOnError(ctx, text, "");
  if (!err) {
    return {};
  }
  // A stop ends the script on purpose: that is no failure to log.
  if (const auto* re = err.as<RunError>(); logOutputOnFailure && re != nullptr && !ctx.done()) {
    logger::Error("{} script failed: {}\nSTDOUT:\n{}\nSTDERR:\n{}", kind, err.text(), re->Stdout, re->Stderr);
  }
  return err.wrap(fmt::format("failed to run {} script", kind));
}

}  // namespace kryvane::commandrunner
