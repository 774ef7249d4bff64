// The process environment, and commands run with an environment of their own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "platform/process.h"

namespace kryvane::platform {

// This process's environment as "NAME=value" entries, in their order.
std::vector<std::string> environment();

// Sets or removes a variable of this process's environment (seen by
// std::getenv and by children). Not for use while other threads read the
// environment.
void setEnv(const std::string& name, const std::string& value);
void unsetEnv(const std::string& name);

// `env` with every entry for `name` removed and "name=value" appended.
std::vector<std::string> withEnv(std::vector<std::string> env, std::string_view name, std::string_view value);

// runCombinedOutput with the child's whole environment given as "NAME=value"
// entries instead of this process's environment.
CombinedOutput runCombinedOutputEnv(const Context& ctx, const std::string& program,
                                    const std::vector<std::string>& args, const std::string& workDir,
                                    const std::vector<std::string>& env);

}  // namespace kryvane::platform
