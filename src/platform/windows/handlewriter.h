// Inside the Windows backend: the handle behind a writer of this layer.
#pragma once

#include <memory>

#include "base/writer.h"
#include "platform/windows/win.h"

namespace kryvane::platform::win {

// The handle a writer made by this layer writes to: the file of a file
// writer, or the current standard handle of a standard-stream writer;
// nullptr for any other writer and for a missing standard handle.
HANDLE writerHandle(const Writer* w);

// A writer of this layer for a file it owns (closed when the writer goes).
std::shared_ptr<Writer> fileWriter(Handle file);

}  // namespace kryvane::platform::win
