// A Writer that keeps everything written to it, for tests that look at
// what a child process or the logger wrote.
#pragma once

#include "base/writer.h"

namespace kryvane::testsupport {

using CaptureWriter = StringWriter;

}  // namespace kryvane::testsupport
