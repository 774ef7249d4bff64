// Windows-only behaviour of the process facility.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/console.h"
#include "platform/consolecontrol.h"
#include "platform/priority.h"
#include "platform/process.h"
#include "platform/startup.h"
#include "platform/windows/consolehandler.h"
#include "support/capture.h"

namespace kryvane::platform {
namespace {

TEST(WindowsProcess, ConsoleProgramIsInteractive) {
  auto r = isInteractiveSession();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(*r);
}

TEST(WindowsProcess, ProgramIsFoundInThePath) {
  auto r = runCombinedOutput(Context::background(), "cmd", {"/C", "echo hello there"}, "");
  ASSERT_FALSE(r.err) << r.err;
  EXPECT_EQ(r.output, "hello there\r\n");
}

TEST(WindowsProcess, LibraryRegistrationReportsItsOutcome) {
  auto cap = std::make_shared<testsupport::CaptureWriter>();
  setPlainLogDestination(cap);
  registerSystemLibraries();
  setPlainLogDestination(nullptr);
  const bool ok = cap->text().find(" [Info] successfully registered system DLL userenv.dll\n") != std::string::npos;
  const bool warned =
      cap->text().find(" [Warning] failed to register DLL userenv.dll with error: ") != std::string::npos;
  EXPECT_TRUE(ok || warned) << cap->text();
}

TEST(WindowsProcess, RaisedPriorityIsTheHighClass) {
  ASSERT_FALSE(raiseProcessPriority());
  EXPECT_EQ(::GetPriorityClass(::GetCurrentProcess()), static_cast<DWORD>(HIGH_PRIORITY_CLASS));
  ::SetPriorityClass(::GetCurrentProcess(), NORMAL_PRIORITY_CLASS);
}

// A Ctrl+Break raised for this process group reaches the callback on the
// watcher's thread instead of ending the process; after the watcher is
// gone nothing reaches it any more.
TEST(WindowsProcess, ConsoleBreakReachesTheWatcher) {
  std::atomic<int> breaks{0};
  {
    auto w = watchConsoleControl([&](ConsoleEvent ev) {
      if (ev == ConsoleEvent::Break) ++breaks;
    });
    ASSERT_TRUE(w.ok()) << w.error();
    if (::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0) == 0) {
      GTEST_SKIP() << "no console to raise Ctrl+Break in (GenerateConsoleCtrlEvent: " << ::GetLastError() << ")";
    }
    for (int i = 0; i < 500 && breaks.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(breaks.load(), 1);
}

// The system ends the process as soon as the handler returns from a close,
// log-off or shutdown event: the handler returns only once the watcher is
// gone (its owner's stop done). Ctrl+C and Ctrl+Break return at once.
TEST(WindowsProcess, CloseHandlerReturnsOnlyOnceTheWatcherIsGone) {
  using namespace std::chrono_literals;
  struct Case {
    DWORD type;
    bool waits;
  };
  for (Case c : {Case{CTRL_CLOSE_EVENT, true}, Case{CTRL_LOGOFF_EVENT, true}, Case{CTRL_SHUTDOWN_EVENT, true},
                 Case{CTRL_C_EVENT, false}, Case{CTRL_BREAK_EVENT, false}}) {
    std::atomic<int> events{0};
    auto w = watchConsoleControl([&](ConsoleEvent) { ++events; });
    ASSERT_TRUE(w.ok()) << w.error();
    std::atomic<bool> returned{false};
    std::thread system([&] {
      EXPECT_TRUE(handleConsoleControl(c.type));
      returned = true;
    });
    for (int i = 0; i < 500 && events.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(events.load(), 1) << c.type;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(returned.load(), !c.waits) << c.type;
    auto before = std::chrono::steady_clock::now();
    w->reset();
    system.join();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << "the watcher's end releases the handler";
  }
  EXPECT_FALSE(handleConsoleControl(CTRL_CLOSE_EVENT)) << "no watcher: the system's own handling";
}

}  // namespace
}  // namespace kryvane::platform
