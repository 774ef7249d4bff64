// Linux-only behaviour of the process facility: the service-manager markers
// and commands run through the shell.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "platform/process.h"

namespace kryvane::platform {
namespace {

using namespace std::chrono_literals;

TEST(Process, SessionKindFollowsTheServiceMarker) {
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("KRYVANE_SERVICE");
  EXPECT_TRUE(*isInteractiveSession());
  ::setenv("KRYVANE_SERVICE", "1", 1);
  EXPECT_FALSE(*isInteractiveSession());
  ::unsetenv("KRYVANE_SERVICE");
  ::setenv("NOTIFY_SOCKET", "/run/systemd/notify", 1);
  EXPECT_FALSE(*isInteractiveSession());
  ::unsetenv("NOTIFY_SOCKET");
}

TEST(Process, CombinedOutputInOrder) {
  auto r = runCombinedOutput(Context::background(), "sh",
                             {"-c", "echo out; echo err 1>&2; pwd"}, "/usr");
  ASSERT_FALSE(r.err) << r.err;
  EXPECT_EQ(r.output, "out\nerr\n/usr\n");
}

TEST(Process, FailuresCarryTheirClass) {
  auto exit3 = runCombinedOutput(Context::background(), "sh", {"-c", "echo no; exit 3"}, "");
  ASSERT_TRUE(exit3.err);
  EXPECT_EQ(exit3.err.text(), "exit status 3");
  ASSERT_NE(exit3.err.as<ExitStatus>(), nullptr);
  EXPECT_EQ(exit3.err.as<ExitStatus>()->code, 3);
  EXPECT_EQ(exit3.output, "no\n");

  auto missing = runCombinedOutput(Context::background(), "no-such-program-kryvane", {}, "");
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.err.as<ExitStatus>(), nullptr);
  EXPECT_NE(missing.err.text().find("no-such-program-kryvane"), std::string::npos);
}

TEST(Process, CancelKillsTheCommand) {
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto start = Clock::now();
  auto r = runCombinedOutput(ctx, "sleep", {"30"}, "");
  t.join();
  EXPECT_TRUE(r.err.isStop()) << r.err;
  EXPECT_LT(Clock::now() - start, 10s);
}

}  // namespace
}  // namespace kryvane::platform
