// Inherited signal actions: a parent that ignored SIGCHLD, a closed pipe.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/exec.h"
#include "platform/process.h"
#include "platform/signals.h"

namespace kryvane::platform {
namespace {

const std::string kChild = KRYVANE_PLATFORM_CHILD;

// Sets a signal's action for one test and puts the old one back.
class SignalAction {
 public:
  SignalAction(int sig, void (*handler)(int), int flags) : sig_(sig) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sa.sa_flags = flags;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig_, &sa, &old_);
  }
  ~SignalAction() { ::sigaction(sig_, &old_, nullptr); }
  SignalAction(const SignalAction&) = delete;
  SignalAction& operator=(const SignalAction&) = delete;

 private:
  int sig_;
  struct sigaction old_ {};
};

Error exitOne() {
  ProcessSpec spec;
  spec.program = kChild;
  spec.args = {"exit", "1"};
  Process p(spec);
  if (Error e = p.start()) {
    return e;
  }
  return p.wait();
}

// As a parent that ignores SIGCHLD leaves it through exec: the kernel reaps
// the children itself, and their statuses are gone.
TEST(InheritedSignals, IgnoredSigchldLosesNoExitStatus) {
  SignalAction inherited(SIGCHLD, SIG_IGN, SA_NOCLDWAIT);
  Error lost = exitOne();
  ASSERT_TRUE(lost) << "a lost status must not read as success";
  EXPECT_EQ(lost.as<ExitStatus>(), nullptr) << lost;
  EXPECT_TRUE(lost.text().starts_with("wait: ")) << lost;
  ProgramOutput po = runProgram(Context::background(), kChild, {"exit", "0"}, {}, std::chrono::seconds(1));
  EXPECT_TRUE(po.error) << "the status of a reaped child is unknown";
  EXPECT_EQ(po.exitCode, -1);

  setUpProcessSignals();
  EXPECT_EQ(exitOne().text(), "exit status 1");
  po = runProgram(Context::background(), kChild, {"exit", "0"}, {}, std::chrono::seconds(1));
  EXPECT_FALSE(po.error) << po.error;
  EXPECT_EQ(po.exitCode, 0);
}

// A console piped into a program that has ended: the write fails with
// EPIPE and the process goes on.
TEST(InheritedSignals, WriteToAClosedPipeIsAnError) {
  SignalAction inherited(SIGPIPE, SIG_DFL, 0);
  setUpProcessSignals();
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  errno = 0;
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

}  // namespace
}  // namespace kryvane::platform
