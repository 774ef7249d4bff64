/*
 * Resolves a program name to a file by walking PATH from left to right and returning the first
 * candidate that passes the file test. Each failed lookup ends in the same sentinel wrapped with
 * the quoted name, so callers can test the class and still print the name.
 */
#include "platform/exec.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "base/text.h"
#include "platform/buildtarget.h"
#include "platform/files.h"

namespace kryvane::platform {

const Error& errProgramNotFound() {
  static const Error e = Error::sentinel("executable file not found in $PATH");
  return e;
}

Error programNotFound(const std::string& name) { return errProgramNotFound().wrap("exec: " + quote(name)); }

namespace {

bool isProgramFile(const std::string& path) {
  auto info = statFile(path);
  // Windows has no execute bits: a regular file with a program's extension.
  return info.ok() && info->regular && (builtForWindows || info->anyExecuteBit);
}

std::vector<std::string> candidateNames(const std::string& name) {
  // On Windows "tool" is tried as tool.exe first and tool.cmd last, within one folder before the
  // next; "tool.exe" is tried only as given.
  if (!builtForWindows || std::filesystem::path(name).has_extension()) return {name};
  return {name + ".exe", name + ".com", name + ".bat", name + ".cmd"};
}

}  // namespace

Result<std::string> lookPath(const std::string& name) {
  if (name.find_first_of(builtForWindows ? "/\\" : "/") != std::string::npos) {
    if (isProgramFile(name)) return name;
    return programNotFound(name);
  }
  // The environment is not changed while the program looks.
  const char* env = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe)
  std::string_view list = env != nullptr ? env : "";
  // An unset PATH is treated as one empty entry. With ':' as separator, "/a::/b" gives "/a", ""
  // and "/b"; the middle one fails the test below.
  for (;;) {
    size_t end = list.find(pathListSeparator);
    std::string dir(list.substr(0, end));
    if (!dir.empty() && std::filesystem::path(dir).is_absolute()) {
      for (const std::string& n : candidateNames(name)) {
        std::string candidate = (std::filesystem::path(dir) / n).string();
        if (isProgramFile(candidate)) return candidate;
      }
    }
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return programNotFound(name);
}

}  // namespace kryvane::platform
