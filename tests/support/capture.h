// A Writer that keeps everything written to it, for tests that look at
// what a child process or the logger wrote.
#pragma once

#include <memory>
#include <string>

#include "base/writer.h"

namespace kryvane::testsupport {

using CaptureWriter = StringWriter;

// The process's logger (logger::instance()) writing every level into a
// CaptureWriter from construction on. The logger is closed when the
// object goes, so a test that ends early leaves nothing attached.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far. The logger writes from a queue: closing it
  // writes out what it holds, and the capture is then attached again.
  std::string text();

 private:
  std::shared_ptr<CaptureWriter> out_ = std::make_shared<CaptureWriter>();
};

}  // namespace kryvane::testsupport
