// How both backends copy a child's output pipe into a Writer: the read size,
// the bound on what is still read once asked to stop, and the pause that
// lets a trickle of small writes gather in the pipe.
#pragma once

#include <chrono>
#include <cstddef>
#include <thread>

namespace kryvane::platform::pumping {

// The most one read takes: a child writing fast fills the (1 MiB) pipe
// faster than one small read at a time could empty it.
inline constexpr size_t readBytes = size_t{256} * 1024;

// Once asked to stop, at most this much more is read, so that a grandchild
// that keeps writing cannot hold the pump.
inline constexpr size_t drainLimit = size_t{4} << 20U;

// A read this small means the child writes a little at a time (a line per
// write). Reading each such write as it comes costs a wake-up of this
// thread per line on both sides; resting a moment lets the lines gather in
// the pipe and one read take them all. The child never waits for it: the
// pipe holds far more than a child can write in the pause.
inline constexpr size_t smallRead = size_t{128} * 1024;
inline constexpr auto gatherPause = std::chrono::microseconds(500);

inline void gatherAfter(size_t bytesRead) {
  if (bytesRead < smallRead) {
    std::this_thread::sleep_for(gatherPause);
  }
}

}  // namespace kryvane::platform::pumping
