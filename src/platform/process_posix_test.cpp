// The process facility on POSIX systems: the system shell, signals and
// process ids. The cases that every system runs are in
// process_child_test.cpp.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <thread>

#include "platform/files.h"
#include "support/capture.h"
#include "support/scopedenv.h"
#include "support/tempdir.h"

namespace kryvane::platform {
namespace {

using namespace std::chrono_literals;

TEST(Process, ExecutablePathIsThisTest) {
  auto p = executablePath();
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_NE(p->find("platform_test"), std::string::npos) << *p;
}

TEST(Process, SessionKindFollowsTheServiceMarker) {
  // Both markers are cleared first, so the result does not depend on how the tests were launched,
  // such as from a systemd service.
  testsupport::ScopedEnv env({{"NOTIFY_SOCKET", std::nullopt}, {"KRYVANE_SERVICE", std::nullopt}});
  EXPECT_TRUE(*isInteractiveSession());
  env.set("KRYVANE_SERVICE", "1");
  EXPECT_FALSE(*isInteractiveSession());
  // The first marker goes away before the second is set, so each is shown to be enough alone.
  env.unset("KRYVANE_SERVICE");
  env.set("NOTIFY_SOCKET", "/run/systemd/notify");
  EXPECT_FALSE(*isInteractiveSession());
}

TEST(Process, CombinedOutputInOrder) {
  auto r = runCombinedOutput(Context::background(), "/bin/sh", {"-c", "echo out; echo err 1>&2; pwd"}, "/usr");
  ASSERT_FALSE(r.err) << r.err;
  EXPECT_EQ(r.output, "out\nerr\n/usr\n");
}

TEST(Process, FailuresCarryTheirClass) {
  // The bare name "sh" is looked up in the PATH, unlike the full path in the test above.
  auto exit3 = runCombinedOutput(Context::background(), "sh", {"-c", "echo no; exit 3"}, "");
  ASSERT_TRUE(exit3.err);
  EXPECT_EQ(exit3.err.text(), "exit status 3");
  ASSERT_NE(exit3.err.as<ExitStatus>(), nullptr);
  EXPECT_EQ(exit3.err.as<ExitStatus>()->code, 3);
  // Output gathered before the failure is kept next to the error.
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
  // Far below the 30 s of the sleep, so the run cannot have ended by itself.
  EXPECT_LT(Clock::now() - start, 10s);
}

using Capture = testsupport::CaptureWriter;

ProcessSpec cmd(std::string program, std::vector<std::string> args = {}, bool stdinPipe = false) {
  ProcessSpec s;
  s.program = std::move(program);
  s.args = std::move(args);
  s.stdinPipe = stdinPipe;
  return s;
}

ProcessSpec shell(const std::string& script) {
  ProcessSpec s;
  s.program = "sh";
  s.args = {"-c", script};
  return s;
}

// Polls for a file a child writes; its content once it ends in a newline.
std::string awaitLine(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(path);
    std::string line;
    // getline also accepts a last line without a newline but then sets the end-of-file flag, so
    // good() turns down a half-written "12" of "1234".
    if (std::getline(in, line) && in.good()) {
      return line;
    }
    std::this_thread::sleep_for(10ms);
  }
  return "";
}

// Signal 0 is not delivered and only checks that the process exists. A zombie still counts, so
// false after a kill means that it was reaped too.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(ChildProcess, EnvironmentWorkDirAndSeparateOutputs) {
  auto out = std::make_shared<Capture>();
  auto err = std::make_shared<Capture>();
  ProcessSpec s = shell("echo \"$A $B\"; pwd; echo oops >&2");
  // A has two entries and the child must see only the later one; PATH is listed because this list
  // is all the child gets.
  s.env = std::vector<std::string>{"A=1", "B=x", "A=2", "PATH=/usr/bin:/bin"};
  s.workDir = "/usr";
  s.stdoutTo = out;
  s.stderrTo = err;
  Process p(s);
  ASSERT_FALSE(p.start());
  EXPECT_FALSE(p.wait());
  EXPECT_EQ(out->text(), "2 x\n/usr\n");  // the later A wins
  EXPECT_EQ(err->text(), "oops\n");
}

TEST(ChildProcess, FileWriterIsHandedToTheChild) {
  testsupport::TempDir dir;
  auto w = openFileWriter(dir.file("log"), OpenMode::Truncate);
  ASSERT_TRUE(w.ok()) << w.error();
  ASSERT_FALSE((*w)->write("before\n"));
  ProcessSpec s = shell("echo out; echo err >&2");
  // An inherited descriptor shares its file offset with this process, so each side's writes
  // continue after the other's even without append mode.
  s.stdoutTo = *w;
  s.stderrTo = *w;
  Process p(s);
  ASSERT_FALSE(p.start());
  EXPECT_FALSE(p.wait());
  ASSERT_FALSE((*w)->write("after\n"));
  EXPECT_EQ(testsupport::readFile(dir.file("log")), "before\nout\nerr\nafter\n");
}

TEST(ChildProcess, ExitStatusesAndTheTransientLowByte) {
  EXPECT_EQ(nativeExitCode(0xC0000043U), 67);
  struct Case {
    std::string script;
    std::string text;
    int code;
  } cases[] = {
      {"exit 0", "<nil>", 0},
      {"exit 3", "exit status 3", 3},
      {"exit 67", "exit status 67", 67},
      {"kill -KILL $$", "signal: Killed", -1},
  };
  for (const auto& c : cases) {
    Process p(shell(c.script));
    ASSERT_FALSE(p.start());
    Error e = p.wait();
    EXPECT_EQ(e.text(), c.text) << c.script;
    // A clean end gives an empty error without payload, so only the text is compared; the -1 of
    // the signal row is checked here as well.
    if (c.code != 0) {
      ASSERT_NE(e.as<ExitStatus>(), nullptr) << c.script;
      EXPECT_EQ(e.as<ExitStatus>()->code, c.code) << c.script;
    }
    EXPECT_EQ(p.wait().text(), c.text) << "a second wait gives the same result";
  }
}

TEST(ChildProcess, StartFailuresAndKillOutsideTheLife) {
  Process missing(cmd("/no/such/controller"));
  Error e = missing.start();
  ASSERT_TRUE(e);
  // The full text can be compared here, since POSIX systems share the wording for a missing file.
  EXPECT_EQ(e.text(), "exec: \"/no/such/controller\": no such file or directory");
  EXPECT_TRUE(missing.kill()) << "never started: nothing to kill";

  Process done(shell("exit 0"));
  EXPECT_TRUE(done.kill());
  ASSERT_FALSE(done.start());
  EXPECT_TRUE(done.start()) << "started twice";
  EXPECT_FALSE(done.wait());
  EXPECT_TRUE(done.kill()) << "reaped: nothing is signalled";
}

TEST(ChildProcess, KillFromAnotherThreadEndsTheWait) {
  Process p(cmd("sleep", {"30"}));
  ASSERT_FALSE(p.start());
  std::thread killer([&p] {
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(p.kill());
  });
  Error e = p.wait();
  killer.join();
  ASSERT_NE(e.as<ExitStatus>(), nullptr);
  // The signal number is kept in the payload, which tells a killed child from one that exited.
  EXPECT_EQ(e.as<ExitStatus>()->signal, SIGKILL);
}

TEST(ChildProcess, StdinWriteToAnEndedChildFailsWithoutSignal) {
  ProcessSpec s = cmd("true", {}, true);
  Process p(s);
  ASSERT_FALSE(p.start());
  // The child has to be gone before the write, or the outcome would depend on timing.
  EXPECT_FALSE(p.wait());
  // The read end is gone: EPIPE, and the SIGPIPE does not end this process.
  Error e = p.writeStdin(Context::background(), std::string(1U << 20U, 'x'));
  EXPECT_TRUE(e);
  // A SIGPIPE that was blocked during the write and left pending would strike as soon as it was
  // unblocked, so none may remain.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(ChildProcess, ChildDoesNotInheritBlockedSignals) {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t old;
  // SIGTERM is blocked in this thread only around the start, the moment at which a child would
  // inherit the mask.
  pthread_sigmask(SIG_BLOCK, &term, &old);
  // With SIGTERM still blocked the signal would stay pending, the shell would sleep 5 s and exit
  // normally, and no ExitStatus would be found below.
  Process p(shell("kill -TERM $$; sleep 5"));
  Error started = p.start();
  // The mask is restored before any check, because a failing ASSERT returns at once and would
  // leave SIGTERM blocked for later tests.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_FALSE(started);
  Error e = p.wait();
  ASSERT_NE(e.as<ExitStatus>(), nullptr) << e;
  EXPECT_EQ(e.as<ExitStatus>()->signal, SIGTERM);
}

TEST(ChildProcess, DestructorKillsAndReapsARunningChild) {
  pid_t pid = 0;
  testsupport::TempDir dir;
  {
    // exec keeps the process id, so the number written by the shell is also that of the sleep, the
    // direct child to be reaped.
    Process p(shell("echo $$ > " + dir.file("pid") + "; exec sleep 30"));
    ASSERT_FALSE(p.start());
    std::string line = awaitLine(dir.file("pid"));
    ASSERT_FALSE(line.empty());
    pid = std::stoi(line);
  }
  EXPECT_FALSE(alive(pid));  // killed and reaped: not even a zombie
}

}  // namespace
}  // namespace kryvane::platform
