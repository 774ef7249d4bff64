/*
 * Runs a real Poller against a local development backend and a real child process. The fixture
 * starts the server and client, polled() uses the server's request list to wait for progress, and
 * sleeper() supplies a process to kill. The tests cover which messages kill it, how fast stop()
 * returns, and polling after bad answers.
 */
#include "supervisor/poller.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "devbackend.h"
#include "platform/buildtarget.h"
#include "platform/environ.h"
#include "support/tempdir.h"

namespace kryvane::supervisor {
namespace {

const char* kUUID = "4c4c4544-0042-3510-8051-b7c04f564d32";

class PollerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(backend_.start());
    auto c = backend::newClientImpl(backend::Options{.Host = backend_.hostPort(), .NoTLS = true});
    ASSERT_TRUE(c.ok()) << c.error();
    client_ = *c;
  }
  // Waits until the backend has served `n` polls.
  bool polled(size_t n) {
    // Gives up after 500 sleeps of 10 ms, about five seconds; n is a total over the recorded
    // requests, not a number of new polls.
    for (int i = 0; i < 500; ++i) {
      size_t seen = 0;
      for (const auto& r : backend_.requests()) {
        seen += r.value("path", "").find("/vm/internal/receive/") == 0 ? 1U : 0U;
      }
      if (seen >= n) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // A program of the system under test that runs for 30 seconds unless
  // ended: the controller stand-in, told so by its configuration.
  std::shared_ptr<platform::Process> sleeper() {
    const std::string config = dir_.file("standin.json");
    testsupport::writeFile(
        config,
        nlohmann::json{{"runs", {{{"readConfig", false}, {"ignoreStdinClose", true}, {"exitAfterMs", 30000}}}}}.dump());
    platform::ProcessSpec spec;
    spec.program = KRYVANE_STANDIN;
    spec.env = platform::environment();
    spec.env->push_back("KRYVANE_STANDIN_CONFIG=" + config);
    auto p = std::make_shared<platform::Process>(spec);
    EXPECT_FALSE(p->start());
    return p;
  }

  testsupport::TempDir dir_;

  devbackend::Server backend_{devbackend::Options{}};
  std::shared_ptr<backend::Client> client_;
  // Pollers refer to this object; as locals of the test bodies they are gone before the fixture is
  // destroyed.
  SharedRunState state_;
  // The default pauses of 15 and 60 seconds would outlast the wait in polled().
  PollerTiming fast_{std::chrono::milliseconds(20), std::chrono::milliseconds(20)};
};

TEST_F(PollerTest, RestartKillsTheCurrentProcessOnly) {
  // Before any controller: the message changes nothing and the poller goes on.
  backend_.queueMessage(kUUID, {{"messageType", "restart"}});
  Poller poller(client_, kUUID, state_, fast_);
  // The loop handles one answer before it asks again, so a later poll shows that earlier answers
  // were dealt with.
  ASSERT_TRUE(polled(3));

  auto p = sleeper();
  state_.setCurrent(p);
  backend_.queueMessage(kUUID, {{"messageType", "somethingElse"}, {"payload", {{"x", 1}}}});
  backend_.queueMessage(kUUID, {{"messageType", "Restart"}});  // the type is case-sensitive
  ASSERT_TRUE(polled(8));
  backend_.queueMessage(kUUID, {{"messageType", "restart"}});
  Error exit = p->wait();
  ASSERT_TRUE(exit);
  const auto* st = exit.as<platform::ExitStatus>();
  ASSERT_NE(st, nullptr);
  if (platform::builtForWindows) {
    EXPECT_EQ(st->code, 1) << exit;  // what TerminateProcess gives it
  } else {
    EXPECT_EQ(st->signal, 9) << exit;
  }
  poller.stop();
}

TEST_F(PollerTest, StopEndsALongPauseAndAHangingRequestAtOnce) {
  // With hour-long pauses, stop() can return within two seconds only if it interrupts the wait.
  Poller idle(client_, kUUID, state_, PollerTiming{std::chrono::hours(1), std::chrono::hours(1)});
  ASSERT_TRUE(polled(1));
  auto before = Clock::now();
  idle.stop();
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(2));
  EXPECT_TRUE(state_.stopping());

  // The first stop() left the shared flag set, which would end the next poller's loop before its
  // first request.
  state_.clearStop();
  backend_.addFault(devbackend::Fault{.path = "/vm/internal/receive/", .mode = "delay", .delayMs = 5000});
  Poller hanging(client_, kUUID, state_, fast_);
  // Lets the request get under way; its 5000 ms delay is well beyond the two-second limit below.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  before = Clock::now();
  hanging.stop();
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(2));
}

TEST_F(PollerTest, BadAnswersAreLoggedAndPollingGoesOn) {
  backend_.addFault(devbackend::Fault{.path = "/vm/internal/receive/", .status = 500, .count = 2});
  // Valid JSON with a number as messageType, aimed at the decoder and not at the status check.
  backend_.addFault(devbackend::Fault{.path = "/vm/internal/receive/", .status = 200, .body = R"({"messageType": 7})"});
  Poller poller(client_, kUUID, state_, fast_);
  EXPECT_TRUE(polled(5)) << "failures do not end the poller";
}

}  // namespace
}  // namespace kryvane::supervisor
