/*
 * Moves a directory path between owners and deletes its tree with retries.
 */
#include "platform/scopeddir.h"

#include <chrono>
#include <thread>
#include <utility>

#include "platform/privatedir.h"

namespace kryvane::platform {

ScopedDir::ScopedDir(ScopedDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

ScopedDir& ScopedDir::operator=(ScopedDir&& other) noexcept {
  if (this != &other) {
    (void)remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

Error ScopedDir::remove() {
  // Given up before the first try, so a later call does nothing, even after a failure.
  std::string path = std::exchange(path_, {});
  if (path.empty()) {
    return {};
  }
  constexpr int tries = 40;
  constexpr std::chrono::milliseconds pause{50};
  Error err;
  // 40 tries with 39 pauses of 50 ms wait 1.95 s at most.
  for (int i = 1;; ++i) {
    err = removeTree(path);
    if (!err || i == tries) {
      return err;
    }
    std::this_thread::sleep_for(pause);  // only between tries
  }
}

}  // namespace kryvane::platform
