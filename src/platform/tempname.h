// Inside the platform layer: the random names of temporary files and
// directories (tempfile.cpp), which the backends create exclusively.
#pragma once

#include <functional>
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

// What one attempt to create a path exclusively gave.
enum class Attempt { Created, Clash, Failed };
// Creates something under a fresh random name made from `pattern` in `dir`
// and gives its path: `tryCreate(path, err)` makes it exclusively (never
// opening what is already there), reports a clash with an existing name
// (another name is tried) or fails with `err`. `op` names the operation in
// errors ("createtemp", "mkdirtemp").
Result<std::string> createUnique(const std::string& dir, std::string_view pattern, std::string_view op,
                                 const std::function<Attempt(const std::string& path, Error& err)>& tryCreate);

}  // namespace kryvane::platform::detail
