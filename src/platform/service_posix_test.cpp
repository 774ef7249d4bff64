// The service host's Linux road: systemd's notification socket, SIGTERM as
// the Stop request, syslog as the event log; each against a real socket
// that the test binds.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/eventlog.h"
#include "platform/notify.h"
#include "platform/servicecontrol.h"
#include "platform/servicehost.h"
#include "support/datagram.h"
#include "support/scopedenv.h"
#include "support/tempdir.h"

namespace kryvane::platform {
namespace {

using namespace std::chrono_literals;
using testsupport::DatagramSink;

// Tests set the environment before any thread of theirs reads it.
using testsupport::ScopedEnv;

// An Error tests true when it holds a failure, so ASSERT_FALSE around a call means the call
// succeeded. The sink is bound before the variable names it, so the datagram already has a
// receiver when it is sent.
TEST(Notify, OneDatagramToTheSocketInTheEnvironment) {
  testsupport::TempDir dir;
  DatagramSink sink(dir.file("notify"));
  {
    ScopedEnv env("NOTIFY_SOCKET", sink.path());
    ASSERT_FALSE(notifyServiceManager("READY=1\nSTATUS=running"));
    EXPECT_EQ(sink.receive(2s), "READY=1\nSTATUS=running");
  }
  // With no value for the variable the call must still succeed, and the 50 ms receive checks that
  // nothing reached the sink, which is still bound.
  ScopedEnv none("NOTIFY_SOCKET", std::nullopt);
  EXPECT_FALSE(notifyServiceManager("READY=1")) << "without a socket there is no one to tell";
  EXPECT_EQ(sink.receive(50ms), std::nullopt);
}

TEST(Notify, UnusableSocketNamesAreErrors) {
  testsupport::TempDir dir;
  // Three ways to fail: a path that is not absolute, an absolute path where no socket is bound,
  // and a name of 201 characters, more than the 108 bytes a Unix socket address holds on Linux.
  for (const std::string& name :
       {std::string("relative/socket"), dir.file("nobody-listens"), "/" + std::string(200, 'x')}) {
    ScopedEnv env("NOTIFY_SOCKET", name);
    EXPECT_TRUE(notifyServiceManager("READY=1")) << name;
  }
}

TEST(Syslog, OneLinePerMessageUnderTheSourceName) {
  testsupport::TempDir dir;
  DatagramSink sink(dir.file("log"));
  ScopedEnv env("KRYVANE_SYSLOG_SOCKET", sink.path());
  auto log = openEventLog("kryvane-test");
  ASSERT_TRUE(log.ok()) << log.error();
  // The tag carries this process's id, for example " kryvane-test[123]: ", and the message text
  // must follow it directly.
  const std::string tag = fmt::format(" kryvane-test[{}]: ", ::getpid());
  struct Case {
    // A pointer to member lets one loop drive the three severities. The prefix is the syslog
    // priority, facility times 8 plus severity: daemon is 3, so info gives 24 + 6 = 30, warning 24
    // + 4 = 28 and error 24 + 3 = 27. In the stored text each control character becomes one blank,
    // so "\r\t" turns into two.
    Error (EventLog::*write)(uint32_t, std::string_view);
    std::string msg, pri, stored;
  } cases[] = {
      {&EventLog::info, "starting the service", "<30>", "starting the service"},
      {&EventLog::warning, "two\nlines\r\tand a bell\a", "<28>", "two lines  and a bell "},
      {&EventLog::error, "failed: x", "<27>", "failed: x"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(((**log).*c.write)(1, c.msg));
    std::optional<std::string> got = sink.receive(2s);
    ASSERT_TRUE(got) << c.msg;
    EXPECT_EQ(got->substr(0, c.pri.size()), c.pri);
    // Only the priority and everything from the tag on are compared; what stands between them is
    // left open.
    ASSERT_NE(got->find(tag), std::string::npos) << *got;
    EXPECT_EQ(got->substr(got->find(tag) + tag.size()), c.stored);
  }
  // A message too long for one entry is cut with a marker.
  ASSERT_FALSE((*log)->info(1, std::string(100000, 'y')));
  // The 100000 characters must still arrive, as a datagram of fewer than 5000 bytes.
  std::optional<std::string> got = sink.receive(2s);
  ASSERT_TRUE(got);
  EXPECT_LT(got->size(), 5000U);
}

TEST(Syslog, ReconnectsToARestartedDaemonAndFallsBackToStandardError) {
  testsupport::TempDir dir;
  ScopedEnv env("KRYVANE_SYSLOG_SOCKET", dir.file("log"));
  // Nothing is bound at the path yet, and opening the log must succeed all the same.
  auto log = openEventLog("kryvane-test");
  ASSERT_TRUE(log.ok()) << log.error();
  {
    // The first sink lives only in this block; its end plays the daemon going away while the log
    // object stays open.
    DatagramSink first(dir.file("log"));
    ASSERT_FALSE((*log)->info(1, "one"));
    EXPECT_TRUE(first.receive(2s));
  }
  // No daemon: the message goes to standard error, and the error says why.
  ::testing::internal::CaptureStderr();
  // Both outcomes are wanted at once: the caller gets the error, and the line on standard error
  // carries source, severity, event id and text.
  Error err = (*log)->error(1, "while syslog is away");
  std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err);
  EXPECT_EQ(out, "kryvane-test.error(1): while syslog is away\n");
  // A new socket at the same path stands for the restarted daemon. The same log object has to
  // reach it, without being opened again.
  DatagramSink second(dir.file("log"));
  ASSERT_FALSE((*log)->info(1, "two"));
  std::optional<std::string> got = second.receive(2s);
  ASSERT_TRUE(got);
  EXPECT_NE(got->find("]: two"), std::string::npos);
}

TEST(ServiceControl, LinuxNamesTheUnitFileInstead) {
  auto m = connectServiceManager();
  ASSERT_FALSE(m.ok());
  // The expected name is the value of systemdUnitFile in servicecontrol.h; a change there has to
  // be made here too.
  EXPECT_NE(m.error().text().find("kryvane-vm-svc.service"), std::string::npos) << m.error();
}

TEST(ServiceDispatcher, ReportsStatesAndTakesSigtermAsStop) {
  testsupport::TempDir dir;
  DatagramSink sink(dir.file("notify"));
  ScopedEnv env("NOTIFY_SOCKET", sink.path());
  std::vector<std::string> seenArgs;
  std::optional<ServiceRequest> seenRequest;
  // Argument 0, "/opt/svc", does not reach the handler: the service name "svc" takes its place and
  // the remaining arguments follow unchanged.
  Error err = runServiceDispatcher(
      "svc", {"/opt/svc", "-log", "x", "is", "auto-started"},
      [&](const std::vector<std::string>& args, ServiceRequests& requests, ServiceReports& reports) {
        seenArgs = args;
        reports.report(ServiceStatus{ServiceState::StartPending, 0});
        reports.report(ServiceStatus{ServiceState::Running, AcceptStop | AcceptShutdown});
        ::kill(::getpid(), SIGHUP);  // not a stop: a service has no terminal
        ::kill(::getpid(), SIGTERM);
        // The first request out of the queue has to be the Stop from SIGTERM; a request caused by
        // the earlier SIGHUP would show up here instead.
        seenRequest = requests.wait();
        reports.report(ServiceStatus{ServiceState::StopPending, 0});
        return ServiceExit{true, 1};
      });
  ASSERT_FALSE(err) << err;
  EXPECT_EQ(seenArgs, (std::vector<std::string>{"svc", "-log", "x", "is", "auto-started"}));
  ASSERT_TRUE(seenRequest);
  EXPECT_EQ(seenRequest->cmd, static_cast<uint32_t>(ServiceCmd::Stop));
  // The request carries the status last reported before the signal, which is Running and not the
  // later StopPending.
  EXPECT_EQ(seenRequest->currentStatus.state, ServiceState::Running);
  // The first three datagrams answer the handler's three reports in order. The fourth comes from
  // the dispatcher after the handler returned ServiceExit{true, 1}.
  for (const char* want : {"STATUS=starting", "READY=1\nSTATUS=running", "STOPPING=1\nSTATUS=stopping",
                           "STATUS=stopped with service-specific exit code 1"}) {
    EXPECT_EQ(sink.receive(2s), want);
  }
  EXPECT_EQ(sink.receive(50ms), std::nullopt);
}

// The wake-up falls between two pushes, yet 4 and 1 both come out first, in push order. After that
// each wait returns nothing at once, because the woken flag is never cleared.
TEST(ServiceRequests, QueuedRequestsComeBeforeTheWakeUp) {
  ServiceRequests q;
  q.push(ServiceRequest{4, 0, 0, {}});
  q.wake();
  q.push(ServiceRequest{1, 0, 0, {}});
  EXPECT_EQ(q.wait()->cmd, 4U);
  EXPECT_EQ(q.wait()->cmd, 1U);
  EXPECT_EQ(q.wait(), std::nullopt);
  EXPECT_EQ(q.wait(), std::nullopt);
}

}  // namespace
}  // namespace kryvane::platform
