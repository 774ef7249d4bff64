// Commands run through the process facility, with a child program of the
// tests' own so that the same cases run on every system.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <thread>

#include "platform/environ.h"
#include "platform/process.h"

namespace kryvane::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kChild = KRYVANE_PLATFORM_CHILD;

CombinedOutput child(std::vector<std::string> args, const std::string& workDir = "") {
  return runCombinedOutput(Context::background(), kChild, args, workDir);
}

// Arguments that a wrong quoting or conversion would change: blanks, tabs,
// quotes, backslashes before quotes and at the end, and text outside ASCII.
TEST(ProcessChild, ArgumentsArriveUnchanged) {
  const std::vector<std::string> cases = {
      "plain",
      "",
      "with space",
      "tab\there",
      "quote\"inside",
      "\"",
      "back\\slash",
      "C:\\Program Files\\Kryvane\\",
      "trailing\\\\",
      "\\\"",
      "\\\\\"x y\"",
      "a\"b c\"d",
      "ünïcödé 設定 ключ \xF0\x9F\x94\x91",
      "--flag=va lue",
  };
  std::vector<std::string> args = {"args"};
  args.insert(args.end(), cases.begin(), cases.end());
  auto r = child(args);
  ASSERT_FALSE(r.err) << r.err << "\n" << r.output;
  std::string want;
  for (const auto& c : cases) want += "[" + c + "]\n";
  EXPECT_EQ(r.output, want);
}

TEST(ProcessChild, BothStreamsShareOnePipeInOrder) {
  auto r = child({"streams"});
  ASSERT_FALSE(r.err) << r.err;
  EXPECT_EQ(r.output, "out\nerr\nout2\n");
}

TEST(ProcessChild, RunsInTheGivenDirectory) {
  std::random_device rd;
  const fs::path dir = fs::temp_directory_path() / fs::path(u8"work dir ü-" + std::u8string()) / std::to_string(rd());
  fs::create_directories(dir);
  auto u8 = dir.u8string();
  auto r = child({"cwd"}, std::string(u8.begin(), u8.end()));
  ASSERT_FALSE(r.err) << r.err;
  ASSERT_FALSE(r.output.empty());
  std::string got = r.output.substr(0, r.output.size() - 1);
  EXPECT_TRUE(fs::equivalent(fs::path(std::u8string(got.begin(), got.end())), dir)) << got;
  fs::remove_all(dir.parent_path());
}

TEST(ProcessChild, ExitStatusIsCarried) {
  auto r = child({"exit", "3"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text(), "exit status 3");
  ASSERT_NE(r.err.as<ExitStatus>(), nullptr);
  EXPECT_EQ(r.err.as<ExitStatus>()->code, 3);
}

TEST(ProcessChild, MissingProgramIsAStartFailure) {
  auto r = runCombinedOutput(Context::background(), "no-such-program-kryvane", {}, "");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.as<ExitStatus>(), nullptr);
  EXPECT_NE(r.err.text().find("no-such-program-kryvane"), std::string::npos) << r.err;
}

TEST(ProcessChild, CancelEndsTheCommand) {
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto r = runCombinedOutput(ctx, kChild, {"sleep", "60"}, "");
  t.join();
  EXPECT_TRUE(r.err.isStop()) << r.err;
}

TEST(ProcessChild, OwnEnvironmentReachesOnlyTheChild) {
  const std::string value = "a b=c ü";
  auto env = withEnv(environment(), "KRYVANE_PROBE", value);
  auto r = runCombinedOutputEnv(Context::background(), kChild, {"env", "KRYVANE_PROBE"}, "", env);
  ASSERT_FALSE(r.err) << r.err;
  EXPECT_EQ(r.output, value + "\n");
  EXPECT_EQ(child({"env", "KRYVANE_PROBE"}).output, "<unset>\n");
}

TEST(ProcessChild, SetEnvIsSeenHereAndByChildren) {
  setEnv("KRYVANE_PROBE_SET", "on");
  const char* here = std::getenv("KRYVANE_PROBE_SET");  // NOLINT(concurrency-mt-unsafe)
  ASSERT_NE(here, nullptr);
  EXPECT_STREQ(here, "on");
  EXPECT_EQ(child({"env", "KRYVANE_PROBE_SET"}).output, "on\n");
  unsetEnv("KRYVANE_PROBE_SET");
  EXPECT_EQ(std::getenv("KRYVANE_PROBE_SET"), nullptr);  // NOLINT(concurrency-mt-unsafe)
  EXPECT_EQ(child({"env", "KRYVANE_PROBE_SET"}).output, "<unset>\n");
}

}  // namespace
}  // namespace kryvane::platform
