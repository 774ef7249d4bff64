// The console's control events arrive on a thread the system makes for
// the handler. The handler passes each event to the watcher's own thread
// and returns TRUE at once (the process is not ended); for close, log-off
// and shutdown the system ends the process after the handler returns, so
// the handler waits a bounded time for the callback to finish first.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/consolecontrol.h"
#include "platform/windows/win.h"

namespace kryvane::platform {

namespace {

class WindowsWatcher;

// The live watcher: control handlers are process-wide.
std::mutex liveMu;
WindowsWatcher* live = nullptr;  // guarded by liveMu

bool eventFor(DWORD type, ConsoleEvent& ev) {
  switch (type) {
    case CTRL_C_EVENT:
      ev = ConsoleEvent::Interrupt;
      return true;
    case CTRL_BREAK_EVENT:
      ev = ConsoleEvent::Break;
      return true;
    case CTRL_CLOSE_EVENT:
      ev = ConsoleEvent::Close;
      return true;
    case CTRL_LOGOFF_EVENT:
      ev = ConsoleEvent::Logoff;
      return true;
    case CTRL_SHUTDOWN_EVENT:
      ev = ConsoleEvent::Shutdown;
      return true;
    default:
      return false;
  }
}

BOOL WINAPI onControl(DWORD type);

class WindowsWatcher : public ConsoleControlWatcher {
 public:
  explicit WindowsWatcher(std::function<void(ConsoleEvent)> fn) : fn_(std::move(fn)) {}

  Error install() {
    thread_ = std::thread([this] { loop(); });
    {
      std::lock_guard lock(liveMu);
      live = this;
    }
    if (::SetConsoleCtrlHandler(onControl, TRUE) == 0) {
      return win::systemError(::GetLastError()).wrap("SetConsoleCtrlHandler");
    }
    installed_ = true;
    return {};
  }

  ~WindowsWatcher() override {
    if (installed_) {
      ::SetConsoleCtrlHandler(onControl, FALSE);
    }
    {
      std::lock_guard lock(liveMu);
      live = nullptr;
    }
    {
      std::lock_guard lock(mu_);
      ending_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  WindowsWatcher(const WindowsWatcher&) = delete;
  WindowsWatcher& operator=(const WindowsWatcher&) = delete;

  // Queues the event; returns the number the loop gives it when handled.
  uint64_t post(ConsoleEvent ev) {
    std::lock_guard lock(mu_);
    queue_.push_back(ev);
    cv_.notify_all();
    return ++posted_;
  }

  // Waits until the event numbered `n` has been handled, at most `limit`.
  void awaitHandled(uint64_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return handled_ >= n || ending_; });
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return ending_ || !queue_.empty(); });
      if (ending_) {
        return;
      }
      ConsoleEvent ev = queue_.front();
      queue_.pop_front();
      lock.unlock();
      fn_(ev);
      lock.lock();
      ++handled_;
      cv_.notify_all();
    }
  }

  std::function<void(ConsoleEvent)> fn_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ConsoleEvent> queue_;
  uint64_t posted_ = 0;
  uint64_t handled_ = 0;
  bool ending_ = false;
  bool installed_ = false;
  std::thread thread_;
};

BOOL WINAPI onControl(DWORD type) {
  ConsoleEvent ev{};
  if (!eventFor(type, ev)) {
    return FALSE;
  }
  std::unique_lock lock(liveMu);
  if (live == nullptr) {
    return FALSE;
  }
  uint64_t n = live->post(ev);
  if (ev == ConsoleEvent::Interrupt || ev == ConsoleEvent::Break) {
    return TRUE;
  }
  // The system ends the process once this returns (after at most 5 s on
  // close, 20 s on shutdown): give the stop a moment to be taken up.
  live->awaitHandled(n, std::chrono::seconds(4));
  return TRUE;
}

}  // namespace

Result<std::unique_ptr<ConsoleControlWatcher>> watchConsoleControl(std::function<void(ConsoleEvent)> onEvent) {
  auto w = std::make_unique<WindowsWatcher>(std::move(onEvent));
  if (Error e = w->install()) {
    return e.wrap("failed to watch console control events");
  }
  return std::unique_ptr<ConsoleControlWatcher>(std::move(w));
}

}  // namespace kryvane::platform
