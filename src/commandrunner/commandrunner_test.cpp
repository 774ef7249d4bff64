/*
 * Checks the runner by what callers can observe: returned outputs, codes and errors, files the
 * commands leave, and the log. The RunErrorText and GetCmd tests start no process; the CommandTest
 * cases run short commands through runner_. Detached runs return before their command ends, so
 * those tests poll with awaitFinished before they compare the record.
 */
#include "commandrunner/commandrunner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "commandrunner/standin_test.h"
#include "support/tempdir.h"

namespace kryvane::commandrunner {
namespace {

using namespace std::chrono_literals;

class CommandTest : public StandinTest {
 protected:
  // Destroyed before the members of the base fixture, so detached runs are joined while dir_ and
  // env_ still exist.
  commandExec runner_;
};

TEST(RunErrorText, FieldsInOrderAndTheCause) {
  EXPECT_EQ(runErrorText(nullptr), "<nil>");
  Error cause("exit status 2");
  Error e = makeRunError({cause, "out\n", "err\n"});
  EXPECT_EQ(e.text(), "command failed with message: exit status 2: STDOUT: out\n STDERR: err\n");
  // The RunError can be found again in the Error, and root() leads past it to the error it was
  // built from.
  ASSERT_NE(e.as<RunError>(), nullptr);
  EXPECT_EQ(e.as<RunError>()->Stderr, "err\n");
  EXPECT_EQ(e.root(), cause);
}

TEST(GetCmd, CommandTextIsOneArgument) {
  // The semicolon, blanks and quotes must arrive unchanged: nothing splits or escapes the text on
  // the way.
  auto self = getCmd("Get-Date; echo 'a b'", "");
  EXPECT_EQ(self.program, "powershell");
  EXPECT_EQ(self.args, (std::vector<std::string>{"-c", "Get-Date; echo 'a b'"}));
  auto other = getCmd("whoami", "bob");
  EXPECT_EQ(other.program, "runas");
  EXPECT_EQ(other.args, (std::vector<std::string>{"/user:bob", "powershell", "-c", "whoami"}));
}

TEST_F(CommandTest, CaptureOutputDropsOneFinalLineFeed) {
  // The doubled backslashes leave the escapes for printf to expand. The second row shows that a
  // carriage return stays, the third that only one of two line feeds goes, and the last that empty
  // output is accepted.
  struct Case {
    std::string command;
    std::string out;
  } cases[] = {
      {"echo hi", "hi"},
      {"printf 'a\\r\\n'", "a\r"},
      {"printf 'x\\n\\n'", "x\n"},
      {"true", ""},
  };
  for (const auto& c : cases) {
    auto [out, err] = runner_.RunAndCaptureOutput(Context::background(), c.command, "");
    EXPECT_FALSE(err) << c.command << ": " << err;
    EXPECT_EQ(out, c.out) << c.command;
  }
}

TEST_F(CommandTest, FailuresCarryBothOutputs) {
  std::string cmd = "echo out; echoerr err; exit 2";
  auto [out, err] = runner_.RunAndCaptureOutput(Context::background(), cmd, "");
  // The line feed that a successful run would lose is kept here.
  EXPECT_EQ(out, "out\n");
  EXPECT_EQ(err.text(), "command failed with message: exit status 2: STDOUT: out\n STDERR: err\n");
  Error onError = runner_.RunAndCaptureOutputOnError(Context::background(), cmd, "");
  EXPECT_EQ(onError.text(), err.text());
  EXPECT_FALSE(runner_.RunAndCaptureOutputOnError(Context::background(), "echo fine", ""));
}

TEST_F(CommandTest, CapturedOutputIsBounded) {
  // 9000000 bytes are more than the limit of 4194304; the rest is dropped and the run still
  // succeeds.
  auto [out, err] = runner_.RunAndCaptureOutput(Context::background(), "fill 9000000", "");
  EXPECT_FALSE(err) << err;
  EXPECT_EQ(out.size(), maxCapturedOutput);
}

TEST_F(CommandTest, ExitCodes) {
  EXPECT_EQ(runner_.RunAndCaptureExitCode(Context::background(), "exit 0", "").first, 0);
  auto [code, err] = runner_.RunAndCaptureExitCode(Context::background(), "exit 3", "");
  EXPECT_EQ(code, 3);
  EXPECT_EQ(err.text(), "exit status 3");
  // Both log messages of RunAndCaptureExitCode begin with this prefix, so its absence rules out
  // either.
  EXPECT_EQ(logText().find("cmd."), std::string::npos) << "an exit code is no failure to log";
}

TEST_F(CommandTest, ExitCodeOfACommandThatCannotStart) {
  env_.set("PATH", dir_.path().string());  // no powershell anywhere
  auto [code, err] = runner_.RunAndCaptureExitCode(Context::background(), "exit 0", "");
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(err);
  std::string log = logText();
  EXPECT_NE(log.find("cmd.start failed on command exit 0 with error: exec: "), std::string::npos) << log;
  // A failed start leaves two log entries, as the method goes on to wait for the process that
  // never started.
  EXPECT_NE(log.find("cmd.wait failed on command exit 0 with error: wait: process not started"), std::string::npos)
      << log;
}

TEST_F(CommandTest, InputLinesReachTheCommandAndItsInputEnds) {
  std::string file = dir_.file("got");
  // cat reads until its input ends, so this call returns only because the runner closes the pipe
  // after the last line.
  Error e = runner_.RunAndPassArgsOnRuntime(Context::background(), "cat > '" + file + "'", "", {"first", "second"});
  EXPECT_FALSE(e) << e;
  EXPECT_EQ(testsupport::readFile(file), "first\nsecond\n");
  // The command takes one line and then fails, which shows that the output is captured along with
  // the fed input.
  Error fail = runner_.RunAndPassArgsOnRuntime(Context::background(), "read a; echo got-$a; exit 4", "", {"x"});
  ASSERT_NE(fail.as<RunError>(), nullptr);
  EXPECT_EQ(fail.as<RunError>()->Stdout, "got-x\n");
}

TEST_F(CommandTest, RunDropsOutputAndFailure) {
  std::string file = dir_.file("ran");
  runner_.Run(Context::background(), "echo noise; touch '" + file + "'; exit 9", "");
  // Run returns nothing, so the file is the proof that the command ran; finding it at once shows
  // that Run waited.
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST_F(CommandTest, EndingTheContextEndsTheCommandAndItsChildren) {
  auto [ctx, cancel] = withCancel(Context::background());
  // Cancels from a second thread, because the run below blocks this one.
  std::jthread stopper([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto start = Clock::now();
  // The grandchild holds the output pipes: it must die with the group.
  Error e = runner_.RunAndCaptureOutputOnError(ctx, "start sleep 30; sleep 30", "");
  // Far above the 100 ms before the cancel and far below the 30 s sleeps, so the limit holds only
  // if the sleeps were cut short.
  EXPECT_LT(Clock::now() - start, 10s);
  // The stop is still recognised although the context's error is wrapped in a RunError.
  EXPECT_TRUE(e.isStop()) << e;
  ASSERT_NE(e.as<RunError>(), nullptr);
}

// Polls a detached run until it finishes.
DetachedCommand awaitFinished(commandExec& r, const std::string& id) {
  // At most 1000 rounds of 10 ms, about 10 s of sleeping. A failed lookup is recorded and the
  // polling goes on; after the last round the test is marked failed and an empty record returned.
  for (int i = 0; i < 1000; ++i) {
    auto d = r.CheckDetached(id);
    EXPECT_TRUE(d.ok()) << d.error();
    if (d.ok() && d->Status == CMDStatusFinished) {
      return *d;
    }
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "detached run did not finish";
  return {};
}

TEST_F(CommandTest, DetachedRunsByMode) {
  // Only the exit code mode fills the code, so the second row expects 0 although its command exits
  // with 1, and its output appears only inside the error text. "run" is no known mode: RunDetached
  // itself succeeds, and the error shows up in the finished record.
  struct Case {
    std::string mode;
    std::string command;
    std::string output;
    int exitCode;
    std::string err;
  } cases[] = {
      {"run_and_capture", "echo hi", "hi", 0, "<nil>"},
      {"run_and_capture_on_error", "echo hi; exit 1", "", 0,
       "command failed with message: exit status 1: STDOUT: hi\n STDERR: "},
      {"run_and_capture_exit_code", "exit 7", "", 7, "exit status 7"},
      {"run", "echo hi", "", 0, "Invalid mode"},
  };
  for (const auto& c : cases) {
    auto [record, err] = runner_.RunDetached(Context::background(), c.command, "", c.mode);
    ASSERT_FALSE(err) << err;
    // Holds however fast the command is, because the returned record is a copy made before the
    // thread started.
    EXPECT_EQ(record.Status, "in_progress");
    // The text form of a UUID: 32 hex digits and 4 hyphens.
    EXPECT_EQ(record.ID.size(), 36U);
    DetachedCommand d = awaitFinished(runner_, record.ID);
    EXPECT_EQ(d.Output, c.output) << c.mode;
    EXPECT_EQ(d.ExitCode, c.exitCode) << c.mode;
    EXPECT_EQ(d.Err.text(), c.err) << c.mode;
  }
}

TEST_F(CommandTest, DetachedRecordAsJSONAndUnknownIdentifiers) {
  auto [record, err] = runner_.RunDetached(Context::background(), "exit 2", "", "run_and_capture_exit_code");
  ASSERT_FALSE(err);
  DetachedCommand d = awaitFinished(runner_, record.ID);
  // Comparing the whole text also pins the order of the keys.
  EXPECT_EQ(toJSON(d).dump(),
            R"({"id":")" + record.ID + R"(","status":"finished","output":"","exit_code":2,"error":"exit status 2"})");
  // Built by hand, since a real run could finish before it is looked at; without an error the key
  // is still there, as null.
  DetachedCommand fresh{"x", "in_progress", "", 0, {}};
  EXPECT_EQ(toJSON(fresh).dump(), R"({"id":"x","status":"in_progress","output":"","exit_code":0,"error":null})");
  auto missing = runner_.CheckDetached("never-issued");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "No such command");
}

}  // namespace
}  // namespace kryvane::commandrunner
