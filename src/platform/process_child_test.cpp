// Commands run through the process facility, with a child program of the
// tests' own so that the same cases run on every system.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <thread>

#include "platform/buildtarget.h"
#include "platform/environ.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/capture.h"
#include "support/tempdir.h"

namespace kryvane::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Program that the build names through the macro; its first argument picks what it does, such as
// "args", "cat" or "sleep".
const std::string kChild = KRYVANE_PLATFORM_CHILD;

// Runs the child to its end. The background context is never cancelled, so a child that hangs also
// hangs the test.
CombinedOutput child(const std::vector<std::string>& args, const std::string& workDir = "") {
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
  // The leading "args" selects the mode; the cases follow it as separate arguments.
  std::vector<std::string> args = {"args"};
  args.insert(args.end(), cases.begin(), cases.end());
  auto r = child(args);
  ASSERT_FALSE(r.err) << r.err << "\n" << r.output;
  std::string want;
  // Brackets make an empty argument visible as "[]" and show blanks lost at either end; one split
  // in two would give an extra line.
  for (const auto& c : cases) want += "[" + c + "]\n";
  EXPECT_EQ(r.output, want);
}

// Two separate pipes would lose the order between the streams, so "err" standing between the two
// stdout lines shows that they share one.
TEST(ProcessChild, BothStreamsShareOnePipeInOrder) {
  auto r = child({"streams"});
  ASSERT_FALSE(r.err) << r.err;
  EXPECT_EQ(r.output, "out\nerr\nout2\n");
}

TEST(ProcessChild, RunsInTheGivenDirectory) {
  std::random_device rd;
  // A char8_t literal is taken as UTF-8 on every system, while a plain char path on Windows goes
  // through the code page.
  const fs::path dir = fs::temp_directory_path() / fs::path(u8"work dir ü-" + std::u8string()) / std::to_string(rd());
  fs::create_directories(dir);
  // The facility takes the directory as a std::string, so the UTF-8 bytes are copied over
  // unchanged; the child's answer is turned back the same way below.
  auto u8 = dir.u8string();
  auto r = child({"cwd"}, std::string(u8.begin(), u8.end()));
  ASSERT_FALSE(r.err) << r.err;
  ASSERT_FALSE(r.output.empty());
  // Drops the newline that ends the child's line. The check above keeps size() - 1 from wrapping
  // round on empty output.
  std::string got = r.output.substr(0, r.output.size() - 1);
  // Compares the directories themselves and not their spelling, so a temporary directory reached
  // through a symbolic link still matches.
  EXPECT_TRUE(fs::equivalent(fs::path(std::u8string(got.begin(), got.end())), dir)) << got;
  // Wine lets go of an ended child's working directory a moment after its
  // end is signalled.
  std::error_code ec;
  // Up to 100 tries with 20 ms between them, about 2 s in all; ec keeps the last outcome for the
  // check after the loop.
  for (int i = 0; i < 100; ++i) {
    fs::remove_all(dir.parent_path(), ec);
    if (!ec) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(ec) << ec.message();
}

TEST(ProcessChild, ExitStatusIsCarried) {
  auto r = child({"exit", "3"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text(), "exit status 3");
  // as() gives null when the error carries no such payload, so this must hold before the code is
  // read through it.
  ASSERT_NE(r.err.as<ExitStatus>(), nullptr);
  EXPECT_EQ(r.err.as<ExitStatus>()->code, 3);
}

TEST(ProcessChild, MissingProgramIsAStartFailure) {
  auto r = runCombinedOutput(Context::background(), "no-such-program-kryvane", {}, "");
  ASSERT_TRUE(r.err);
  // Without an ExitStatus a caller can tell a program that never ran from one that ran and failed.
  EXPECT_EQ(r.err.as<ExitStatus>(), nullptr);
  EXPECT_NE(r.err.text().find("no-such-program-kryvane"), std::string::npos) << r.err;
}

TEST(ProcessChild, CancelEndsTheCommand) {
  auto [ctx, cancel] = withCancel(Context::background());
  // The thread holds its own copy of the cancel function and calls it while the main thread is
  // blocked in the run below.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto r = runCombinedOutput(ctx, kChild, {"sleep", "60"}, "");
  t.join();
  // The error must be the context's stop, not the exit status of the child that was ended.
  EXPECT_TRUE(r.err.isStop()) << r.err;
}

TEST(ProcessChild, OwnEnvironmentReachesOnlyTheChild) {
  // The value holds a second "=", so only the first one in an entry may separate name from value.
  const std::string value = "a b=c ü";
  auto env = withEnv(environment(), "KRYVANE_PROBE", value);
  auto r = runCombinedOutputEnv(Context::background(), kChild, {"env", "KRYVANE_PROBE"}, "", env);
  ASSERT_FALSE(r.err) << r.err;
  EXPECT_EQ(r.output, value + "\n");
  // This run is given no environment of its own, so "<unset>" shows that the entry never entered
  // this process.
  EXPECT_EQ(child({"env", "KRYVANE_PROBE"}).output, "<unset>\n");
}

TEST(ProcessChild, SetEnvIsSeenHereAndByChildren) {
  setEnv("KRYVANE_PROBE_SET", "on");
  const char* here = std::getenv("KRYVANE_PROBE_SET");  // NOLINT(concurrency-mt-unsafe)
  ASSERT_NE(here, nullptr);
  EXPECT_STREQ(here, "on");
  EXPECT_EQ(child({"env", "KRYVANE_PROBE_SET"}).output, "on\n");
  // Takes the name out again, both to test the removal and to leave nothing behind for later
  // tests.
  unsetEnv("KRYVANE_PROBE_SET");
  EXPECT_EQ(std::getenv("KRYVANE_PROBE_SET"), nullptr);  // NOLINT(concurrency-mt-unsafe)
  EXPECT_EQ(child({"env", "KRYVANE_PROBE_SET"}).output, "<unset>\n");
}

// Long-running children (the controller's road): input pipe, environment,
// redirected outputs, kill, and groups.

using testsupport::CaptureWriter;

// Pipes, outputs and group keep their defaults; a test sets what it needs before it builds the
// Process.
ProcessSpec childSpec(std::vector<std::string> args) {
  ProcessSpec s;
  s.program = kChild;
  s.args = std::move(args);
  return s;
}

// Waits until `pred` holds, at most 10 s.
template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look, since the loop ends with a pause and the condition may have come true during
  // it.
  return pred();
}

// A file that cannot be examined gives -1, so a test for "> 0" waits for both its creation and its
// first bytes.
int64_t sizeOf(const std::string& path) {
  auto st = statFile(path);
  return st.ok() ? st->size : -1;
}

// Whether the file still grows over half a second: a ticking child lives.
bool grows(const std::string& path) {
  int64_t before = sizeOf(path);
  std::this_thread::sleep_for(500ms);
  // A file missing both times compares -1 with -1 and counts as not growing.
  return sizeOf(path) != before;
}

TEST(LongRunningChild, InputPipeReachesTheChildAndClosingEndsIt) {
  auto out = std::make_shared<CaptureWriter>();
  ProcessSpec s = childSpec({"cat"});
  s.stdinPipe = true;
  s.stdoutTo = out;
  Process p(s);
  // An Error is true when something failed, so ASSERT_FALSE here means that the start succeeded.
  ASSERT_FALSE(p.start());
  // The child echoes these 256 KiB while they are still being written, so its output has to be
  // drained during the write.
  const std::string config = R"({"key":"v","list":[1,2,3]})" + std::string(256U << 10U, 'x');
  ASSERT_FALSE(p.writeStdin(Context::background(), config));
  // Closing gives the child its end of input; without it "cat" would go on reading and the wait
  // below would not return.
  ASSERT_FALSE(p.closeStdin());
  EXPECT_TRUE(p.closeStdin()) << "a second close is refused";
  EXPECT_FALSE(p.wait());
  EXPECT_EQ(out->text(), config);
}

TEST(LongRunningChild, SeparateOutputsAndLaterEnvironmentEntriesWin) {
  auto out = std::make_shared<CaptureWriter>();
  auto err = std::make_shared<CaptureWriter>();
  ProcessSpec s = childSpec({"streams"});
  s.stdoutTo = out;
  s.stderrTo = err;
  Process p(s);
  ASSERT_FALSE(p.start());
  EXPECT_FALSE(p.wait());
  EXPECT_EQ(out->text(), "out\nout2\n");
  EXPECT_EQ(err->text(), "err\n");

  // Names compared as the system does: without regard to case on Windows.
  auto envOut = std::make_shared<CaptureWriter>();
  ProcessSpec e = childSpec({"env", "KRYVANE_X"});
  e.env = withEnv(environment(), "KRYVANE_X", "1");
  e.env->push_back("KRYVANE_Y=y");
  e.env->push_back("kryvane_x=2");
  e.env->push_back("KRYVANE_Y=z");
  e.stdoutTo = envOut;
  Process pe(e);
  ASSERT_FALSE(pe.start());
  EXPECT_FALSE(pe.wait());
  // On Windows kryvane_x=2 is the same name and comes later, so it wins; elsewhere it is a second
  // variable and KRYVANE_X stays 1.
  EXPECT_EQ(envOut->text(), builtForWindows ? "2\n" : "1\n");
}

TEST(LongRunningChild, FileWriterIsHandedToTheChild) {
  testsupport::TempDir dir;
  auto w = openFileWriter(dir.file("log"), OpenMode::Append);
  ASSERT_TRUE(w.ok()) << w.error();
  ASSERT_FALSE((*w)->write("before\n"));
  ProcessSpec s = childSpec({"streams"});
  // Both streams go to the one open file. The lines this process writes before and after the child
  // must survive around the child's own.
  s.stdoutTo = *w;
  s.stderrTo = *w;
  Process p(s);
  ASSERT_FALSE(p.start());
  EXPECT_FALSE(p.wait());
  ASSERT_FALSE((*w)->write("after\n"));
  EXPECT_EQ(testsupport::readFile(dir.file("log")), "before\nout\nerr\nout2\nafter\n");
}

TEST(LongRunningChild, ExitStatusAndTheTransientStatusWidth) {
  // POSIX keeps only the low byte of an exit status: 0xC0000043 & 0xFF is 0x43, which is 67.
  // Windows carries all 32 bits.
  EXPECT_EQ(nativeExitCode(0xC0000043U), builtForWindows ? static_cast<int>(0xC0000043U) : 67);
  Process p(childSpec({"exit", "67"}));
  ASSERT_FALSE(p.start());
  Error e = p.wait();
  EXPECT_EQ(e.text(), "exit status 67");
  ASSERT_NE(e.as<ExitStatus>(), nullptr);
  EXPECT_EQ(e.as<ExitStatus>()->code, 67);
  EXPECT_EQ(p.wait().text(), "exit status 67") << "a second wait gives the same result";
}

TEST(LongRunningChild, StartFailuresAndKillOutsideTheLife) {
  Process missing(childSpec({}));
  missing.spec().program = "/no/such/controller";
  Error e = missing.start();
  ASSERT_TRUE(e);
  // Only the start of the text is compared, because the reason after it is worded by the system.
  EXPECT_TRUE(e.text().starts_with("exec: \"/no/such/controller\": ")) << e;
  EXPECT_TRUE(missing.kill()) << "never started: nothing to kill";
  EXPECT_TRUE(missing.wait()) << "never started: nothing to wait for";

  Process done(childSpec({"exit", "0"}));
  // A refused kill leaves the object usable: the start that follows must still succeed.
  EXPECT_TRUE(done.kill());
  ASSERT_FALSE(done.start());
  // The refused second start must not disturb the running child, whose clean end the next wait
  // collects.
  EXPECT_TRUE(done.start()) << "started twice";
  EXPECT_FALSE(done.wait());
  EXPECT_TRUE(done.kill()) << "reaped: nothing is signalled";
}

TEST(LongRunningChild, KillFromAnotherThreadEndsTheWait) {
  Process p(childSpec({"sleep", "30"}));
  ASSERT_FALSE(p.start());
  std::thread killer([&p] {
    std::this_thread::sleep_for(50ms);
    // The kill has to get through while the other thread is blocked in wait(); a lock held across
    // the wait would stop it.
    EXPECT_FALSE(p.kill());
  });
  Error e = p.wait();
  killer.join();
  ASSERT_TRUE(e);
  EXPECT_NE(e.as<ExitStatus>(), nullptr) << e;
}

TEST(LongRunningChild, StdinWriteEndsWhenTheContextEnds) {
  // The child never reads: the pipe fills and the write would block.
  ProcessSpec s = childSpec({"sleep", "30"});
  s.stdinPipe = true;
  Process p(s);
  ASSERT_FALSE(p.start());
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread stopper([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  Error e = p.writeStdin(ctx, std::string(4U << 20U, 'x'));
  stopper.join();
  // Only the write was stopped. The child still sleeps, so it is killed next to let the wait
  // return.
  EXPECT_TRUE(e.isStop()) << e;
  ASSERT_FALSE(p.kill());
  EXPECT_TRUE(p.wait());
}

TEST(LongRunningChild, StdinWriteToAnEndedChildFails) {
  ProcessSpec s = childSpec({"exit", "0"});
  s.stdinPipe = true;
  Process p(s);
  ASSERT_FALSE(p.start());
  // Waiting first makes sure that the child is gone, so the write cannot slip into a pipe that is
  // still being read.
  EXPECT_FALSE(p.wait());
  EXPECT_TRUE(p.writeStdin(Context::background(), std::string(1U << 20U, 'x')));
}

TEST(LongRunningChild, OwnGroupKillEndsTheChildrenToo) {
  testsupport::TempDir dir;
  const std::string ticks = dir.file("ticks");
  ProcessSpec s = childSpec({"tree", ticks});
  // The group takes in the ticking grandchild, which a kill of the direct child alone would miss.
  s.ownGroup = true;
  Process p(s);
  ASSERT_FALSE(p.start());
  // The grandchild must be seen ticking before the kill; otherwise a file that never grew would
  // pass the last check.
  ASSERT_TRUE(eventually([&] { return sizeOf(ticks) > 0; })) << "the grandchild never ticked";
  ASSERT_FALSE(p.kill());
  EXPECT_TRUE(p.wait());
  // Lets a tick already under way land before the size is measured.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(grows(ticks)) << "the grandchild outlived the kill";
}

// The parent is killed hard (SIGKILL, TerminateProcess: none of its code
// runs) while its child runs: the child is gone within a second.
TEST(LongRunningChild, ChildThatEndsWithItsParentDiesWithAKilledParent) {
  testsupport::TempDir dir;
  const std::string ticks = dir.file("ticks");
  Process p(childSpec({"guard", ticks}));  // no group: the kill reaches the parent alone
  ASSERT_FALSE(p.start());
  ASSERT_TRUE(eventually([&] { return sizeOf(ticks) > 0; })) << "the grandchild never ticked";
  ASSERT_FALSE(p.kill());
  EXPECT_TRUE(p.wait());
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(grows(ticks)) << "the grandchild outlived its parent";
}

TEST(LongRunningChild, WaitDoesNotHangOnAnOutputHeldByAGrandchild) {
  auto out = std::make_shared<CaptureWriter>();
  ProcessSpec s = childSpec({"orphan"});
  s.stdoutTo = out;
  Process p(s);
  ASSERT_FALSE(p.start());
  auto start = Clock::now();
  // The grandchild keeps the write end open, so end of file on the pipe cannot be what the wait
  // depends on.
  EXPECT_FALSE(p.wait());
  EXPECT_LT(Clock::now() - start, 15s) << "the grandchild sleeps 20 s holding the output";
  // Text written before the child ended is still delivered although the pipe never closed.
  EXPECT_EQ(out->text(), "hi\n");
}

TEST(LongRunningChild, DestructorKillsARunningChild) {
  testsupport::TempDir dir;
  const std::string ticks = dir.file("ticks");
  {
    // No kill and no wait follow: leaving the block with the child running is what is tested.
    Process p(childSpec({"tick", ticks}));
    ASSERT_FALSE(p.start());
    ASSERT_TRUE(eventually([&] { return sizeOf(ticks) > 0; }));
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(grows(ticks));
}

}  // namespace
}  // namespace kryvane::platform
