// The real program, booted in a VM namespace against nginx, the reference
// backend and the controller stand-in.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <vector>

#include "stand.h"
#include "support/datagram.h"
#include "support/tempdir.h"

namespace kryvane::e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kStarting = "kryvane-vm-controller.info(1): starting kryvane-vm-controller service";
const std::string kStopped = "kryvane-vm-controller.info(1): kryvane-vm-controller service stopped";

class E2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = standUnavailable()) {
      GTEST_SKIP() << *why;
    }
    stand_ = std::make_unique<Stand>();
  }

  // Ctrl+C, then the program must end cleanly within `limit`, leaving
  // neither its private directory nor a controller behind.
  void stopCleanly(milliseconds limit = seconds(10)) {
    auto before = Clock::now();
    stand_->interruptStub();
    std::optional<Error> exit = stand_->waitStub(limit);
    ASSERT_TRUE(exit.has_value()) << "no end within the bound\n" << stand_->output();
    EXPECT_FALSE(*exit) << *exit << "\n" << stand_->output();
    stopTime_ = Clock::now() - before;
    std::string out = stand_->output();
    EXPECT_NE(out.find(kStopped), std::string::npos) << out;
    EXPECT_TRUE(stand_->tempRootEmpty()) << "the private temporary directory is removed";
    EXPECT_FALSE(stand_->standinRunning()) << "no controller outlives the program";
  }

  bool running(size_t n = 1, milliseconds limit = seconds(40)) { return stand_->waitStandin("start", n, limit); }

  std::unique_ptr<Stand> stand_;
  Clock::duration stopTime_{};
};

TEST_F(E2E, BootRoad) {
  stand_->publishSite();
  stand_->publishController();
  stand_->startStub();
  ASSERT_TRUE(running()) << stand_->output();
  std::string out = stand_->output();
  EXPECT_EQ(out.rfind(kStarting, 0), 0U) << out;
  for (const char* step : {"fips mode is disabled", "found repository", "executing vm controller",
                           "redirecting vm controller output to stdout"}) {
    EXPECT_NE(out.find(step), std::string::npos) << step << "\n" << out;
  }
  auto regs = stand_->backend().registrations();
  ASSERT_EQ(regs.size(), 1U);
  EXPECT_EQ(stand_->standinEvents().front().value("event", ""), "version");
  auto start = stand_->standinEvents()[1];
  EXPECT_EQ(start.value("uuid", ""), stand_->uuid());
  EXPECT_TRUE(start.value("keyOpened", false));
  // The cached controller and its signature live in private files of the
  // run's directory, not in the program's memory: the signature's for the
  // service alone, the controller's is the program itself under a second
  // name (so it may run). The stop removes them.
  std::vector<std::filesystem::perms> modes;
  for (const auto& e : std::filesystem::recursive_directory_iterator(stand_->tempRoot())) {
    if (e.path().filename().string().rfind("cache-", 0) == 0) {
      modes.push_back(e.status().permissions());
    }
  }
  std::sort(modes.begin(), modes.end());
  EXPECT_EQ(modes, (std::vector{std::filesystem::perms(0600), std::filesystem::perms(0755)}));
  stopCleanly();
  EXPECT_EQ(stand_->standinCount("stdinClosed"), 1U) << "the controller was stopped through its input";
  EXPECT_NE(stand_->output().find("vm controller killed due to context being canceled: (nil)"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(stand_->installDir() / "controller.log")) << "debug writes no log file";
}

TEST_F(E2E, TamperedSiteConfigurationIsRetriedNeverUsed) {
  stand_->publishController();
  stand_->publishSite();
  // Changed after signing: the signature no longer matches.
  stand_->tamper("config.toml", "host = \"192.0.2.99:1\"\nnoTLS = true\n");
  stand_->startStub();
  ASSERT_TRUE(stand_->waitCount("failed to obtain configuration with error", 2, seconds(20))) << stand_->output();
  EXPECT_TRUE(stand_->backend().registrations().empty());
  EXPECT_TRUE(stand_->backend().requests().empty()) << "nothing of the tampered file is used";
  stand_->publishSite();
  ASSERT_TRUE(running()) << stand_->output();
  stopCleanly();
}

TEST_F(E2E, BackendDownThenUp) {
  stand_->publishSite();
  stand_->publishController();
  stand_->stopBackend();
  stand_->startStub();
  ASSERT_TRUE(stand_->waitOutput("failed to register with error", seconds(30))) << stand_->output();
  stand_->startBackend();
  ASSERT_TRUE(running()) << stand_->output();
  EXPECT_EQ(stand_->backend().registrations().size(), 1U);
  stopCleanly();
}

TEST_F(E2E, MissingControllerWithSubvariantFallsBack) {
  stand_->publishSite();
  stand_->publishController();  // only the default build
  stand_->writeLocalConfig("FIPSModeOff = true\ncontrollerSubvariant = \"gpu\"\n");
  stand_->startStub();
  ASSERT_TRUE(running()) << stand_->output();
  std::string out = stand_->output();
  EXPECT_NE(out.find(R"(error retrieving and validating controller of subvariant \"gpu\")"), std::string::npos) << out;
  EXPECT_NE(out.find("falling back to default controller"), std::string::npos);
  stopCleanly();
  EXPECT_EQ(stand_->readLocalConfig(), "FIPSModeOff = true\ncontrollerSubvariant = \"gpu\"\n");
}

TEST_F(E2E, MissingControllerWithoutSubvariantIsRetried) {
  stand_->publishSite();
  stand_->startStub();
  ASSERT_TRUE(stand_->waitOutput("error retrieving and validating controller executable", seconds(30)))
      << stand_->output();
  EXPECT_NE(stand_->output().find("404 file not found"), std::string::npos) << stand_->output();
  stand_->publishController();
  ASSERT_TRUE(running()) << stand_->output();
  stopCleanly();
}

TEST_F(E2E, ControllerExitsCleanFailedAndTransient) {
  stand_->publishSite();
  stand_->publishController();
  stand_->setStandin({{"runs",
                       {{{"exitCode", 0}, {"exitAfterMs", 100}},
                        {{"exitCode", 1}, {"exitAfterMs", 100}},
                        {{"exitCode", 3221225539U}, {"exitAfterMs", 100}},
                        {{"exitCode", 0}}}}});
  stand_->startStub();
  ASSERT_TRUE(running(4, seconds(60))) << stand_->output();
  std::string out = stand_->output();
  EXPECT_NE(out.find("vm controller exited cleanly"), std::string::npos) << out;
  EXPECT_NE(out.find("vm controller exited: vm controller exited with non-zero exit code: exit status 1"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("vm controller exited with transient error"), std::string::npos) << out;

  // Fetches of the executable: the first download, then one conditional
  // fetch after the clean exit (304: the bytes are reused) and one after the
  // failure; none after the transient exit.
  size_t gets = 0;
  size_t notModified = 0;
  for (const auto& line : stand_->accessLog()) {
    if (line.find("/controller.exe ") != std::string::npos && line.rfind("GET ", 0) == 0) {
      ++gets;
      notModified += line.find(" 304 ") != std::string::npos ? 1U : 0U;
    }
  }
  EXPECT_EQ(gets, 3U);
  EXPECT_EQ(notModified, 2U);
  stopCleanly();
}

TEST_F(E2E, RestartMessageRestartsTheController) {
  stand_->publishSite();
  stand_->publishController();
  stand_->startStub();
  ASSERT_TRUE(running()) << stand_->output();
  stand_->backend().queueMessage(stand_->uuid(), {{"messageType", "restart"}, {"payload", nullptr}});
  ASSERT_TRUE(running(2, seconds(40))) << stand_->output();
  EXPECT_NE(stand_->output().find("vm message received: type: restart"), std::string::npos);
  EXPECT_NE(stand_->output().find("vm controller exited: vm controller exited with non-zero exit code: signal: "),
            std::string::npos)
      << stand_->output();
  stopCleanly();
}

TEST_F(E2E, PreregistrationParameters) {
  stand_->publishSite();
  stand_->publishController("3.13", "");
  stand_->writeLocalConfig("FIPSModeOff = true\n# the image's own settings\n[debug]\nlogLevel = 2\n");
  stand_->writeLocalConfig("FIPSModeOff = true\n", "gpu");
  stand_->backend().setPreregParams(stand_->uuid(),
                                    {{"controllerRelease", "3.13"},
                                     {"configPrefix", "gpu"},
                                     {"amendsConfig", true},
                                     {"amendments", {{{"field", "cmd.enabled"}, {"value", true}, {"priority", true}}}},
                                     {"restart", true}});
  // A restart parameter ends the program once the parameters are applied.
  stand_->startStub();
  std::optional<Error> exit = stand_->waitStub(seconds(30));
  ASSERT_TRUE(exit.has_value()) << stand_->output();
  EXPECT_FALSE(*exit) << stand_->output();
  EXPECT_EQ(stand_->standinCount("version"), 0U) << "no controller in a run that restarts";
  EXPECT_TRUE(stand_->tempRootEmpty()) << "the private temporary directory goes before the restart";
  std::string def = stand_->readLocalConfig();
  EXPECT_NE(def.find("controllerRelease = \"3.13\""), std::string::npos) << def;
  EXPECT_NE(def.find("configPrefix = \"gpu\""), std::string::npos) << def;
  std::string gpu = stand_->readLocalConfig("gpu");
  EXPECT_NE(gpu.find("enabled = true"), std::string::npos) << "the prefixed file is amended\n" << gpu;

  // The next boot: the parameters are applied again (nothing changes) and
  // the prefixed file selects the release's controller.
  stand_->backend().setPreregParams(stand_->uuid(), {{"controllerRelease", "3.13"}, {"configPrefix", "gpu"}});
  stand_->startStub();
  ASSERT_TRUE(running()) << stand_->output();
  EXPECT_EQ(stand_->readLocalConfig("gpu").find("configPrefix"), std::string::npos)
      << "the prefixed file gets the selection in memory only";
  stopCleanly();
}

TEST_F(E2E, RegistrationDelayAndItsMarker) {
  stand_->publishSite();
  stand_->publishController();
  stand_->writeLocalConfig("FIPSModeOff = true\n[registrationConfig]\ndelaySeconds = 3\n");
  auto before = Clock::now();
  stand_->startStub();
  ASSERT_TRUE(running()) << stand_->output();
  EXPECT_GE(Clock::now() - before, seconds(3));
  EXPECT_TRUE(std::filesystem::exists(stand_->installDir() / "register-delay.marker"));
  stopCleanly();

  EXPECT_NE(stand_->output().find("delaying registration by 3 seconds"), std::string::npos);

  // A fresh marker: the VM rebooted during the delay, so no second wait.
  stand_->startStub();
  ASSERT_TRUE(running(2)) << stand_->output();
  EXPECT_NE(stand_->output().find("vm was rebooted during the delay, registering immediately"), std::string::npos)
      << stand_->output();
  EXPECT_EQ(stand_->output().find("delaying registration by"), std::string::npos);
  stopCleanly();
}

TEST_F(E2E, FIPSOnThroughTheProvider) {
  stand_->publishSite();
  stand_->publishController();
  stand_->installFIPS();
  stand_->writeLocalConfig("controllerRelease = \"\"\n");
  const std::string dir = stand_->installDir().string();
  stand_->startStub({"OPENSSL_CONF=" + dir + "/openssl.cnf", "OPENSSL_MODULES=" + dir + "/lib64/ossl-modules"});
  ASSERT_TRUE(running()) << stand_->output();
  EXPECT_NE(stand_->output().find("fips mode is enabled"), std::string::npos) << stand_->output();
  EXPECT_TRUE(stand_->standinEvents()[1].value("keyOpened", false));
  stopCleanly();
}

TEST_F(E2E, FIPSOnWithoutProviderEndsTheRun) {
  stand_->publishSite();
  stand_->publishController();
  stand_->writeLocalConfig("FIPSModeOff = false\n");
  stand_->startStub();
  ASSERT_TRUE(stand_->waitOutput(kStopped, seconds(30))) << stand_->output();
  std::string out = stand_->output();
  EXPECT_NE(out.find("kryvane-vm-controller.error(1): service stopping due to error: failed "), std::string::npos)
      << out;
  std::optional<Error> exit = stand_->waitStub(seconds(10));
  ASSERT_TRUE(exit.has_value());
  EXPECT_FALSE(*exit) << "the run loop's own end is a normal stop";
  EXPECT_TRUE(stand_->tempRootEmpty());
}

// `debug | tee log`, then Ctrl+C: tee ends first, and the program's next
// log line goes to a pipe nobody reads. That write fails; the stop still
// completes: status 0, nothing left behind.
TEST_F(E2E, ConsolePipeClosedBeforeTheStop) {
  testsupport::TempDir pipes;
  const std::string fifo = pipes.file("console");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  stand_->publishSite();
  stand_->publishController();
  Stand::StartOptions how;
  how.stdoutPath = fifo;
  stand_->startStub(how);
  // Read what arrives, as tee would, until the controller runs.
  std::string seen;
  auto until = Clock::now() + seconds(40);
  while (stand_->standinCount("start") < 1 && Clock::now() < until) {
    char buf[4096];
    ssize_t n = ::read(reader, buf, sizeof buf);
    if (n > 0) {
      seen.append(buf, static_cast<size_t>(n));
    } else {
      std::this_thread::sleep_for(milliseconds(20));
    }
  }
  ::close(reader);
  ASSERT_EQ(stand_->standinCount("start"), 1U) << seen;
  EXPECT_NE(seen.find(kStarting), std::string::npos) << seen;
  stand_->interruptStub();
  std::optional<Error> exit = stand_->waitStub(seconds(25));
  ASSERT_TRUE(exit.has_value()) << "no end within the bound";
  EXPECT_FALSE(*exit) << *exit << "\n" << stand_->output();
  // The controller's output goes to the same closed pipe: what it does
  // about that is its own affair; it does not outlive the program.
  EXPECT_TRUE(stand_->tempRootEmpty()) << "the private temporary directory is removed";
  EXPECT_FALSE(stand_->standinRunning());
}

// Started by a parent that ignores SIGCHLD: the controller's exit statuses
// are still seen (a failed run is no clean one).
TEST_F(E2E, InheritedIgnoredSigchldKeepsExitStatuses) {
  stand_->publishSite();
  stand_->publishController();
  stand_->setStandin(
      {{"version", {{"exitCode", 0}}}, {"runs", {{{"exitCode", 1}, {"exitAfterMs", 100}}, {{"exitCode", 0}}}}});
  Stand::StartOptions how;
  how.ignoreSIGCHLD = true;
  stand_->startStub(how);
  ASSERT_TRUE(running(2, seconds(60))) << stand_->output();
  std::string out = stand_->output();
  EXPECT_NE(out.find("vm controller exited: vm controller exited with non-zero exit code: exit status 1"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("vm controller exited cleanly"), std::string::npos) << out;
  stopCleanly();
}

// A controller whose --version test never ends has failed it after a
// minute: it is killed, downloaded again and started.
TEST_F(E2E, VersionTestThatNeverEndsFailsAfterAMinute) {
  stand_->publishSite();
  stand_->publishController();
  stand_->setStandin({{"version", {{"delayMs", 3600000}}}});
  stand_->startStub();
  ASSERT_TRUE(stand_->waitStandin("version", 1)) << stand_->output();
  stand_->setStandin(nlohmann::json::object());  // the next run behaves
  ASSERT_TRUE(running(1, seconds(100))) << stand_->output();
  std::string out = stand_->output();
  EXPECT_NE(out.find("got non-transient error from controller, will be re-downloaded: the --version test did not "
                     "end within 1m0s"),
            std::string::npos)
      << out;
  EXPECT_EQ(stand_->standinCount("version"), 1U);
  stopCleanly();
}

// The program killed hard (no code of it runs) while the controller runs:
// the controller is gone within a second, so a new start cannot run a
// second one beside it.
TEST_F(E2E, HardKilledProgramTakesItsControllerAlong) {
  stand_->publishSite();
  stand_->publishController();
  stand_->startStub();
  ASSERT_TRUE(running()) << stand_->output();
  ASSERT_TRUE(stand_->standinRunning());
  stand_->signalStub("KILL");
  std::optional<Error> exit = stand_->waitStub(seconds(10));
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(*exit) << "killed";
  auto until = Clock::now() + seconds(1);
  while (stand_->standinRunning() && Clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_FALSE(stand_->standinRunning()) << "the controller outlived the program";
}

// A stop in each phase ends the program within the bound.
struct Phase {
  const char* name;
  const char* waitFor;  // output that shows the phase is reached
};

void PrintTo(const Phase& p, std::ostream* os) { *os << p.name; }

class StopInPhase : public E2E, public ::testing::WithParamInterface<Phase> {};

TEST_P(StopInPhase, EndsPromptly) {
  const Phase& p = GetParam();
  const std::string phase = p.name;
  if (phase != "configuration") {
    stand_->publishSite();
  }
  if (phase == "registration") {
    stand_->stopBackend();
  }
  if (phase != "download") {
    stand_->publishController();
  }
  if (phase == "test") {
    stand_->setStandin({{"version", {{"delayMs", 60000}}}});
  }
  if (phase == "delay") {
    stand_->writeLocalConfig("FIPSModeOff = true\n[registrationConfig]\ndelaySeconds = 600\n");
  }
  if (phase == "dns") {
    stand_->silenceDNS();
  }
  stand_->startStub();
  if (phase == "test") {
    ASSERT_TRUE(stand_->waitStandin("version", 1)) << stand_->output();
  } else if (phase == "running") {
    ASSERT_TRUE(running()) << stand_->output();
  } else {
    ASSERT_TRUE(stand_->waitOutput(p.waitFor)) << stand_->output();
  }
  if (phase == "dns") {
    std::this_thread::sleep_for(milliseconds(500));  // the look-up is under way
  }
  auto failuresSoFar = [this](const std::string& text) {
    std::string out = stand_->output();
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  };
  const size_t lookupFailures = failuresSoFar("failed to lookup");
  // The version test is a controller run: it has the grace period.
  stopCleanly(phase == "test" ? seconds(25) : seconds(5));
  EXPECT_EQ(failuresSoFar("failed to lookup"), lookupFailures) << "a stop is no failure\n" << stand_->output();
  std::cout << "stop latency in phase " << phase << ": " << std::chrono::duration_cast<milliseconds>(stopTime_).count()
            << " ms\n";
}

// The service road as systemd drives it: started with "is auto-started"
// and a notification socket, READY=1 once running, SIGTERM as the Stop
// request, the controller stopped through its input, the log file beside
// the program holding the run loop's lines and the controller's output.
TEST_F(E2E, ServiceRoadUnderSystemd) {
  testsupport::TempDir sockets;
  testsupport::DatagramSink notify(sockets.file("notify"));
  testsupport::DatagramSink syslog(sockets.file("log"));
  const std::filesystem::path log = stand_->installDir() / "controller.log";
  testsupport::writeFile(log, "the previous start's lines\n");
  stand_->publishSite();
  stand_->publishController();
  stand_->startStub({"NOTIFY_SOCKET=" + notify.path(), "KRYVANE_SYSLOG_SOCKET=" + syslog.path()},
                    {"is", "auto-started"});
  EXPECT_EQ(notify.receive(seconds(10)), "STATUS=starting");
  EXPECT_EQ(notify.receive(seconds(10)), "READY=1\nSTATUS=running");
  ASSERT_TRUE(running()) << stand_->output();
  EXPECT_TRUE(syslog.receiveUntil("]: starting kryvane-vm-controller service", seconds(5)));

  auto before = Clock::now();
  stand_->signalStub("TERM");
  EXPECT_EQ(notify.receive(seconds(5)), "STOPPING=1\nSTATUS=stopping");
  auto stopping = Clock::now() - before;
  std::optional<Error> exit = stand_->waitStub(seconds(25));
  ASSERT_TRUE(exit.has_value()) << "no end within the bound\n" << stand_->output();
  EXPECT_FALSE(*exit) << *exit;
  auto stopped = Clock::now() - before;
  EXPECT_EQ(notify.receive(seconds(5)), "STATUS=stopped");
  EXPECT_TRUE(syslog.receiveUntil("]: kryvane-vm-controller service stopped", seconds(5)));
  EXPECT_EQ(stand_->standinCount("stdinClosed"), 1U) << "the controller was stopped through its input";
  EXPECT_FALSE(stand_->standinRunning());
  EXPECT_TRUE(stand_->tempRootEmpty());

  std::string text = testsupport::readFile(log);
  EXPECT_EQ(text.find("the previous start's lines"), std::string::npos) << "each start begins a new log";
  EXPECT_NE(text.find("executing vm controller"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(controller-standin: {"configBytes")"), std::string::npos)
      << "the controller's output is in the log\n"
      << text;
  std::cout << "SIGTERM to STOPPING=1: " << std::chrono::duration_cast<milliseconds>(stopping).count()
            << " ms, to the program's end: " << std::chrono::duration_cast<milliseconds>(stopped).count() << " ms\n";
}

INSTANTIATE_TEST_SUITE_P(Phases, StopInPhase,
                         ::testing::Values(Phase{"configuration", "retrying in 5s"},
                                           Phase{"dns", "getting config from"},
                                           Phase{"delay", "rsa public key converted to kryvane format"},
                                           Phase{"registration", "failed to register with error"},
                                           Phase{"download", "error retrieving and validating controller"},
                                           Phase{"test", ""}, Phase{"running", ""}),
                         [](const ::testing::TestParamInfo<Phase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kryvane::e2e
