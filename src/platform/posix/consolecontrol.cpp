// SIGINT, SIGQUIT (Ctrl+\, the Ctrl+Break of a terminal), SIGHUP (the
// terminal went away) and SIGTERM (shutdown) become console events. The
// handler only writes the signal number into a pipe; a thread of the
// watcher reads it and calls the callback outside signal context.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/consolecontrol.h"
#include "platform/posix/errno_text.h"

namespace kryvane::platform {

namespace {

// The write end of the live watcher's pipe: signals are process-wide, so
// their one destination is too.
std::atomic<int> signalPipe{-1};

constexpr std::array<int, 4> watchedSignals = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

void onSignal(int sig) {
  int saved = errno;
  int fd = signalPipe.load();
  if (fd >= 0) {
    auto b = static_cast<unsigned char>(sig);
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

ConsoleEvent eventFor(int sig) {
  switch (sig) {
    case SIGINT: return ConsoleEvent::Interrupt;
    case SIGQUIT: return ConsoleEvent::Break;
    case SIGHUP: return ConsoleEvent::Close;
    default: return ConsoleEvent::Shutdown;
  }
}

class PosixWatcher : public ConsoleControlWatcher {
 public:
  PosixWatcher(std::array<int, 2> fds, std::function<void(ConsoleEvent)> fn) : fds_(fds), fn_(std::move(fn)) {}

  Error install() {
    signalPipe.store(fds_[1]);
    for (size_t i = 0; i < watchedSignals.size(); ++i) {
      struct sigaction sa = {};
      sa.sa_handler = onSignal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      if (::sigaction(watchedSignals[i], &sa, &old_[i]) != 0) {
        return Error(errnoText(errno)).wrap("sigaction");
      }
      installed_ = i + 1;
    }
    thread_ = std::thread([this] { loop(); });
    return {};
  }

  ~PosixWatcher() override {
    for (size_t i = 0; i < installed_; ++i) {
      ::sigaction(watchedSignals[i], &old_[i], nullptr);
    }
    signalPipe.store(-1);
    if (thread_.joinable()) {
      unsigned char zero = 0;  // not a signal number: tells the thread to end
      (void)!::write(fds_[1], &zero, 1);
      thread_.join();
    }
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

  PosixWatcher(const PosixWatcher&) = delete;
  PosixWatcher& operator=(const PosixWatcher&) = delete;

 private:
  void loop() {
    for (;;) {
      unsigned char b = 0;
      ssize_t n = ::read(fds_[0], &b, 1);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0 || b == 0) {
        return;
      }
      fn_(eventFor(b));
    }
  }

  std::array<int, 2> fds_;
  std::function<void(ConsoleEvent)> fn_;
  std::array<struct sigaction, watchedSignals.size()> old_{};
  size_t installed_ = 0;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<ConsoleControlWatcher>> watchConsoleControl(std::function<void(ConsoleEvent)> onEvent) {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
    return Error(errnoText(errno)).wrap("pipe");
  }
  auto w = std::make_unique<PosixWatcher>(fds, std::move(onEvent));
  if (Error e = w->install()) {
    return e.wrap("failed to watch console control events");
  }
  return std::unique_ptr<ConsoleControlWatcher>(std::move(w));
}

}  // namespace kryvane::platform
