// Inside the platform layer: the random names of temporary files and
// directories (tempfile.cpp), which the backends create exclusively.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace kryvane::platform::detail {

// How often a clash of random names is retried before giving up.
constexpr int maxTempNameAttempts = 10000;

// Refuses a pattern holding a path separator.
Error checkTempPattern(std::string_view pattern);
// `pattern` with its last '*' replaced by a random decimal number (appended
// when there is no '*').
Result<std::string> randomTempName(std::string_view pattern);
// `name` in `dir` (empty: systemTempDir()).
std::string joinTempDir(const std::string& dir, const std::string& name);

}  // namespace kryvane::platform::detail
