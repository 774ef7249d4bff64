// Programs run with separate outputs and an environment of their own, with
// the tests' own child program so that the cases run on every system.
#include "platform/exec.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/environ.h"

namespace kryvane::platform {
namespace {

using namespace std::chrono_literals;

const std::string kChild = KRYVANE_PLATFORM_CHILD;

ProgramOutput run(const Context& ctx, std::vector<std::string> args, std::vector<std::string> env = {}) {
  return runProgram(ctx, kChild, args, env, 2s);
}

TEST(RunProgram, OutputsStayApart) {
  auto r = run(Context::background(), {"streams"});
  EXPECT_FALSE(r.error) << r.error;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "out\nout2\n");
  EXPECT_EQ(r.err, "err\n");
}

TEST(RunProgram, ExactlyTheGivenEnvironment) {
  setEnv("KRYVANE_INHERITED", "yes");
  auto mine = run(Context::background(), {"env", "KRYVANE_INHERITED"}, {"KRYVANE_GIVEN=1"});
  auto given = run(Context::background(), {"env", "KRYVANE_GIVEN"}, {"KRYVANE_GIVEN=a b"});
  unsetEnv("KRYVANE_INHERITED");
  EXPECT_EQ(mine.out, "<unset>\n");
  EXPECT_EQ(given.out, "a b\n");
}

TEST(RunProgram, FailureStatusAndStartFailure) {
  auto r = run(Context::background(), {"exit", "3"});
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.error.text(), "exit status 3");
  ASSERT_NE(r.error.as<ExitStatus>(), nullptr);

  auto missing = runProgram(Context::background(), kChild + "-missing", {}, {}, 2s);
  EXPECT_EQ(missing.exitCode, -1);
  EXPECT_TRUE(missing.error);
  EXPECT_EQ(missing.error.as<ExitStatus>(), nullptr) << missing.error;
}

TEST(RunProgram, EndedContextKillsTheProgram) {
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto r = run(ctx, {"sleep", "60"});
  t.join();
  EXPECT_TRUE(r.error.isStop()) << r.error;
  EXPECT_EQ(r.exitCode, -1);
}

}  // namespace
}  // namespace kryvane::platform
