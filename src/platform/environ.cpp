/*
 * Rewrites environment lists held as "NAME=value" strings, and hands a complete list to the shared
 * combined-output runner by address.
 */
#include "platform/environ.h"

#include <algorithm>

#include "platform/combinedoutput.h"

namespace kryvane::platform {

std::vector<std::string> withEnv(std::vector<std::string> env, std::string_view name, std::string_view value) {
  // The equals sign belongs to the prefix: removing PATH drops "PATH=/bin" but keeps
  // "PATHEXT=.EXE".
  std::string prefix = std::string(name) + "=";
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
  env.push_back(prefix + std::string(value));
  return env;
}

CombinedOutput runCombinedOutputEnv(const Context& ctx, const std::string& program,
                                    const std::vector<std::string>& args, const std::string& workDir,
                                    const std::vector<std::string>& env) {
  return detail::runCombined(ctx, program, args, workDir, &env);
}

}  // namespace kryvane::platform
