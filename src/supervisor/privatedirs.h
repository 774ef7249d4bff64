// The run loop's private temporary directory (platform/privatedir.h) with
// its scratch directory; each download's controller gets a folder of its own
// in it, and the download cache spills into it while it lives. Removed with
// everything in it when the object goes (a failure is a warning).
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/result.h"
#include "platform/scopeddir.h"

namespace kryvane::supervisor {

class PrivateDirs {
 public:
  static Result<std::unique_ptr<PrivateDirs>> make(const std::string& tempRoot);
  ~PrivateDirs();
  PrivateDirs(const PrivateDirs&) = delete;
  PrivateDirs& operator=(const PrivateDirs&) = delete;

  // The controller's scratch space.
  [[nodiscard]] std::string scratch() const;
  // Each download's controller gets a folder of its own in here.
  [[nodiscard]] std::string root() const { return root_.path(); }

 private:
  explicit PrivateDirs(std::string root) : root_(std::move(root)) {}
  platform::ScopedDir root_;
};

}  // namespace kryvane::supervisor
