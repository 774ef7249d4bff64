// A Writer that keeps everything written to it, for tests that look at
// what a child process or the logger wrote.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/writer.h"

namespace kryvane::testsupport {

class CaptureWriter final : public Writer {
 public:
  Error write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_.append(bytes);
    return {};
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace kryvane::testsupport
