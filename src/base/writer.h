// Writer: a destination of bytes (a file, the console). Implementations
// live in the platform layer; the logger and the app write through this.
#pragma once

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

}  // namespace kryvane
