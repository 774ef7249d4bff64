// Inside the windows backend: the console control handler, which the
// system calls on a thread of its own for each event.
#pragma once

#include <chrono>

#include "platform/windows/win.h"

namespace kryvane::platform {

// How long the handler of a close, log-off or shutdown event waits for the
// watcher's end. The system ends the process after its own limit anyway
// (5 s after a close, more on log-off and shutdown); this bound only keeps
// a system that never does from holding the handler's thread for good.
inline constexpr std::chrono::seconds closeHandlerLimit{60};

// Hands the event to the live watcher. Ctrl+C and Ctrl+Break: returns at
// once. Close, log-off and shutdown, after which the system ends the process
// as soon as this returns: returns once the watcher is destroyed, or after
// closeHandlerLimit. FALSE when no watcher lives or the event is unknown.
BOOL WINAPI handleConsoleControl(DWORD type);

}  // namespace kryvane::platform
