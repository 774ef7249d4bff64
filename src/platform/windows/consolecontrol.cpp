// The console's control events arrive on a thread the system makes for
// the handler. The handler passes each event to the watcher's own thread
// and returns TRUE at once for Ctrl+C and Ctrl+Break (the process is not
// ended). For close, log-off and shutdown the system ends the process as
// soon as the handler returns: the handler returns only once the watcher
// is gone (its owner's stop is done) or the system has had time enough to
// end the process by itself.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/consolecontrol.h"
#include "platform/windows/consolehandler.h"
#include "platform/windows/win.h"

namespace kryvane::platform {

namespace {

class WindowsWatcher;

// The live watcher: control handlers are process-wide.
std::mutex liveMu;
WindowsWatcher* live = nullptr;  // guarded by liveMu

bool eventFor(DWORD type, ConsoleEvent& ev) {
  switch (type) {
    case CTRL_C_EVENT: ev = ConsoleEvent::Interrupt; return true;
    case CTRL_BREAK_EVENT: ev = ConsoleEvent::Break; return true;
    case CTRL_CLOSE_EVENT: ev = ConsoleEvent::Close; return true;
    case CTRL_LOGOFF_EVENT: ev = ConsoleEvent::Logoff; return true;
    case CTRL_SHUTDOWN_EVENT: ev = ConsoleEvent::Shutdown; return true;
    default: return false;
  }
}

// Set when a watcher is gone: a close handler waiting for it returns then.
class EndSignal {
 public:
  void set() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  void wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return ended_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
};

class WindowsWatcher : public ConsoleControlWatcher {
 public:
  explicit WindowsWatcher(std::function<void(ConsoleEvent)> fn) : fn_(std::move(fn)) {}

  Error install() {
    thread_ = std::thread([this] { loop(); });
    {
      std::lock_guard lock(liveMu);
      live = this;
    }
    if (::SetConsoleCtrlHandler(handleConsoleControl, TRUE) == 0) {
      return win::systemError(::GetLastError()).wrap("SetConsoleCtrlHandler");
    }
    installed_ = true;
    return {};
  }

  ~WindowsWatcher() override {
    if (installed_) {
      ::SetConsoleCtrlHandler(handleConsoleControl, FALSE);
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
    end_->set();
  }

  WindowsWatcher(const WindowsWatcher&) = delete;
  WindowsWatcher& operator=(const WindowsWatcher&) = delete;

  void post(ConsoleEvent ev) {
    std::lock_guard lock(mu_);
    queue_.push_back(ev);
    cv_.notify_all();
  }

  [[nodiscard]] std::shared_ptr<EndSignal> endSignal() const { return end_; }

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
    }
  }

  std::function<void(ConsoleEvent)> fn_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ConsoleEvent> queue_;
  bool ending_ = false;
  std::shared_ptr<EndSignal> end_ = std::make_shared<EndSignal>();
  bool installed_ = false;
  std::thread thread_;
};

}  // namespace

BOOL WINAPI handleConsoleControl(DWORD type) {
  ConsoleEvent ev{};
  if (!eventFor(type, ev)) {
    return FALSE;
  }
  std::shared_ptr<EndSignal> end;
  {
    std::lock_guard lock(liveMu);
    if (live == nullptr) {
      return FALSE;
    }
    live->post(ev);
    end = live->endSignal();
  }
  if (ev == ConsoleEvent::Interrupt || ev == ConsoleEvent::Break) {
    return TRUE;
  }
  // Not under liveMu: the watcher's end takes it.
  end->wait(closeHandlerLimit);
  return TRUE;
}

Result<std::unique_ptr<ConsoleControlWatcher>> watchConsoleControl(std::function<void(ConsoleEvent)> onEvent) {
  auto w = std::make_unique<WindowsWatcher>(std::move(onEvent));
  if (Error e = w->install()) {
    return e.wrap("failed to watch console control events");
  }
  return std::unique_ptr<ConsoleControlWatcher>(std::move(w));
}

}  // namespace kryvane::platform
