// Inside the posix backend: the descriptor behind a writer of this layer.
#pragma once

#include <memory>

#include "base/writer.h"

namespace kryvane::platform {

// The file descriptor a writer made by this layer (standard streams, file
// writers) writes to; -1 for any other writer.
int writerFd(const Writer* w);

// A writer of this layer for a file it owns (closed when the writer goes).
std::shared_ptr<Writer> fileWriter(int fd);

}  // namespace kryvane::platform
