// Console control events: Ctrl+C, Ctrl+Break, closing the console window,
// log-off and shutdown, each delivered to a callback on a thread of the
// watcher's own.
#pragma once

#include <functional>
#include <memory>

#include "base/result.h"

namespace kryvane::platform {

enum class ConsoleEvent { Interrupt, Break, Close, Logoff, Shutdown };

// While a watcher lives, console control events no longer end the process:
// each one is handed to `onEvent` instead. Only one watcher may live at a
// time (the events are process-wide). Destroying it restores the previous
// handling and returns once no callback runs any more.
//
// Windows ends the process as soon as the system's handler returns from a
// close, log-off or shutdown event (or when its own time limit passes): the
// handler returns only once the watcher is destroyed, so destroy it when
// the work the event asked to stop is done.
class ConsoleControlWatcher {
 public:
  virtual ~ConsoleControlWatcher() = default;
};
Result<std::unique_ptr<ConsoleControlWatcher>> watchConsoleControl(std::function<void(ConsoleEvent)> onEvent);

}  // namespace kryvane::platform
