// Writer: a destination of bytes (a file, the console). Implementations
// live in the platform layer; the logger and the app write through this.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kryvane {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `bytes` (retrying short writes); returns nil or the cause.
  virtual Error write(std::string_view bytes) = 0;
  // Ends the stream: writes out what the writer held back (the unfinished
  // last line of a line-keeping writer). Most writers hold nothing back.
  virtual Error flush() { return {}; }
};

// Keeps everything written to it; safe to write from several threads (a
// child's two output pumps) while another reads.
class StringWriter final : public Writer {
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
  std::string take() {
    std::lock_guard lock(mu_);
    return std::move(text_);
  }

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace kryvane
