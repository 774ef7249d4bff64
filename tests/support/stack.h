// Runs a function on a thread with a stack of a given size: Windows gives
// its threads 1 MiB by default, so code that walks peer data is tested on
// such a stack here too. (Test code only.)
#pragma once

#include <cstddef>
#include <functional>

namespace kryvane::testsupport {

inline constexpr size_t windowsThreadStack = size_t{1} << 20;

// Runs `fn` on a new thread whose stack is `bytes` long and waits for it.
void runWithStack(size_t bytes, const std::function<void()>& fn);

}  // namespace kryvane::testsupport
