#include "platform/environ.h"

#include <algorithm>

namespace kryvane::platform {

std::vector<std::string> withEnv(std::vector<std::string> env, std::string_view name, std::string_view value) {
  std::string prefix = std::string(name) + "=";
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
  env.push_back(prefix + std::string(value));
  return env;
}

}  // namespace kryvane::platform
