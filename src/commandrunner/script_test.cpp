#include "commandrunner/script.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "commandrunner/standin_test.h"
#include "support/tempdir.h"

namespace kryvane::commandrunner {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The stand-in also records each call it gets.
class ScriptTest : public StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    env_.set("POWERSHELL_STANDIN_LOG", calls_.file("calls"));
  }
  Error run(const Context& ctx, const std::string& script, const std::string& tempDir) {
    commandExec runner;
    return runScriptCommon(ctx, script, "powershell", "vmc-script-*.ps1", true, runner, powershellScriptCommand,
                           tempDir);
  }
  static bool empty(const fs::path& dir) { return fs::is_empty(dir); }
  static std::string utf8(const fs::path& p) {
    std::u8string u = p.u8string();
    return {u.begin(), u.end()};
  }

  testsupport::TempDir calls_;
};

TEST_F(ScriptTest, SuccessfulScriptLeavesNoLogAndNoFile) {
  Error e = run(Context::background(), "echo ok", dir_.path().string());
  EXPECT_FALSE(e) << e;
  EXPECT_TRUE(empty(dir_.path()));
  EXPECT_EQ(logText().find("script failed"), std::string::npos);
  // The outer shell got the whole command text as one argument, the script
  // path quoted at its end.
  std::string calls = testsupport::readFile(calls_.file("calls"));
  EXPECT_NE(calls.find("\n-c\npowershell.exe -NoProfile -NoLogo -NonInteractive -ExecutionPolicy Bypass -File '" +
                       (dir_.path() / "vmc-script-").string()),
            std::string::npos)
      << calls;
}

TEST_F(ScriptTest, FailingScriptIsLoggedOnceWithBothOutputs) {
  Error e = run(Context::background(), "echo some-out; echoerr some-err; exit 1", dir_.path().string());
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(),
            "failed to run powershell script: command failed with message: exit status 1: "
            "STDOUT: some-out\n STDERR: some-err\n");
  EXPECT_TRUE(empty(dir_.path()));
  std::string log = logText();
  size_t at = log.find("powershell script failed: command failed with message: exit status 1");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find("powershell script failed", at + 1), std::string::npos) << "one line";
  EXPECT_NE(log.find("some-out", at), std::string::npos);
  EXPECT_NE(log.find("some-err", at), std::string::npos);
}

// The script's path reaches the inner PowerShell as one argument after
// -File, whatever it holds (an administrator's profile folder may hold a
// blank, a quote or letters outside ASCII).
TEST_F(ScriptTest, PathWithBlanksQuotesAndOtherLettersStaysOneArgument) {
  for (const char8_t* name :
       {u8"temp dir", u8"it's", u8"t\u00ebmp \u043a\u043b\u044e\u0447 \u8a2d\u5b9a", u8"O'Brien's t\u00ebmp"}) {
    fs::path odd = dir_.path() / fs::path(name);
    fs::create_directories(odd);
    Error e = run(Context::background(), "echo ok", utf8(odd));
    EXPECT_FALSE(e) << utf8(odd) << ": " << e;
    EXPECT_TRUE(empty(odd)) << utf8(odd);
  }
  std::string calls = testsupport::readFile(calls_.file("calls"));
  EXPECT_NE(calls.find("\n-File\n" + utf8(dir_.path() / "it's" / "vmc-script-")), std::string::npos)
      << "the inner PowerShell gets the path as one argument after -File\n"
      << calls;

  // Without -File the inner PowerShell reads a bare path as a command, which
  // breaks at the blank: the case above would catch its return.
  commandExec runner;
  fs::path blank = dir_.path() / "temp dir";
  Error bare = runScriptCommon(Context::background(), "echo ok", "powershell", "vmc-script-*.ps1", false, runner,
                               "powershell.exe -NoProfile", utf8(blank));
  EXPECT_TRUE(bare);
  EXPECT_TRUE(empty(blank));
}

TEST_F(ScriptTest, MissingTemporaryDirectory) {
  Error e = run(Context::background(), "echo ok", dir_.file("missing"));
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.text().starts_with("failed to create temporary file for powershell script: open ")) << e;
}

TEST_F(ScriptTest, StopEndsAHangingScriptAndRemovesTheFile) {
  auto [ctx, cancel] = withCancel(Context::background());
  std::jthread stopper([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto start = Clock::now();
  Error e = run(ctx, "sleep 30", dir_.path().string());
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(e.isStop()) << e;
  EXPECT_TRUE(empty(dir_.path()));
  EXPECT_EQ(logText().find("script failed"), std::string::npos) << "a stop is no failure to log";
}

}  // namespace
}  // namespace kryvane::commandrunner
