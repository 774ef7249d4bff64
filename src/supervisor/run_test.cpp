// The run loop in this process against nginx as the repository host, the
// reference backend and the controller stand-in.
#include "supervisor/run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/base64.h"
#include "devbackend.h"
#include "logger/logger.h"
#include "platform/buildtarget.h"
#include "support/capture.h"
#include "support/nginx.h"
#include "support/scopedenv.h"
#include "support/tempdir.h"
#include "trust/signature.h"
#include "trust/smbios.h"
#include "trust/testing/testpki.h"

namespace kryvane::supervisor {
namespace {

namespace fs = std::filesystem;
using testsupport::Nginx;
using testsupport::NginxOptions;
using testsupport::TempDir;
using testsupport::writeFile;

// Every log line, for assertions on what the run loop said.
using LineCollector = testsupport::CaptureWriter;

bool contains(LineCollector& log, std::string_view s) { return log.text().find(s) != std::string::npos; }

// Polls every 20 ms. The last call after the deadline catches a condition that came true during
// the final sleep. The limit does not interrupt a predicate that is itself slow.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (pred()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

class RunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new trust::testing::PKI(trust::testing::newPKI());
    // An Error tests true when it holds a failure, so ASSERT_FALSE here demands success. The
    // certificate has to be loaded before any Run, because sign() makes its signatures with this
    // same PKI.
    ASSERT_FALSE(trust::loadMasterCertificate(pki_->masterPEM()));
    log_ = std::make_shared<LineCollector>();
    // Added once for the suite, and nothing here empties the collector between tests. A check that
    // a line is absent therefore needs a text that no other test causes to be logged.
    logger::instance().AddOutput(log_, logger::LogLevel::Trace, 0);
  }
  static void TearDownTestSuite() { delete pki_; }

  void SetUp() override {
    // Set before Run starts, and put back once it has returned (env_ is
    // the first member, so the last to go): no thread reads them meanwhile.
    env_.set("KRYVANE_DMI_DIR", KRYVANE_SMBIOS_FIXTURE);
    // Started before the tests publish anything, since publishSite() writes the backend's host and
    // port into config.toml.
    ASSERT_TRUE(backend_.start());
    auto uuid = trust::GetSystemUUID();
    ASSERT_TRUE(uuid.ok()) << uuid.error();
    uuid_ = *uuid;
    NginxOptions o;
    // nginx serves repo_ directly, so files a test writes after SetUp can be fetched without a
    // restart.
    o.root = repo_.path().string();
    nginx_ = std::make_unique<Nginx>(o);
    settings_.repo = Repository{nginx_->hostPort(), "mingw64"};
    settings_.stubVersion = "0.1.0";
    settings_.poll = PollerTiming{std::chrono::milliseconds(100), std::chrono::milliseconds(100)};
    settings_.addresses = [] { return Result<std::vector<IPAddr>>(std::vector{*IPAddr::parse("10.9.0.7")}); };
    standinState_ = state_.file("standin");
    writeFile(state_.path() / "standin.json", nlohmann::json{{"stateDir", standinState_}}.dump());
    env_.set("KRYVANE_STANDIN_CONFIG", state_.file("standin.json"));
    // Some tests compare the whole file with this line plus their own, so changing it means
    // changing those expectations.
    writeFile(config_.path() / "controller.toml", "FIPSModeOff = true\n");
  }

  void sign(const std::string& rel, const std::string& data) {
    writeFile(repo_.path() / rel, data);
    // The signature sits beside the file under the same name plus .sig. Both are written together,
    // so the pair matches unless a test alters one.
    writeFile(repo_.path() / (rel + ".sig"), pki_->signatureFile(data));
  }
  void publishSite() {
    sign("config.toml", fmt::format("host = \"{}\"\nnoTLS = true\nnetwork = \"10.9.0.0/16\"\n", backend_.hostPort()));
  }
  void publishController(const std::string& folder = "amd64/windows/mingw64") {
    // Binary mode keeps the bytes exact on Windows too, where text mode would translate line ends.
    std::ifstream f(KRYVANE_STANDIN, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    sign(folder + "/controller.exe", bytes);
  }

  // Events the stand-in recorded, one JSON object each.
  std::vector<nlohmann::json> events() {
    std::vector<nlohmann::json> out;
    std::ifstream f(standinState_ + "/events.jsonl");
    for (std::string line; std::getline(f, line);) {
      if (auto j = nlohmann::json::parse(line, nullptr, false); !j.is_discarded()) {
        out.push_back(j);
      }
    }
    return out;
  }
  size_t count(const std::string& event) {
    size_t n = 0;
    for (const auto& e : events()) {
      n += e.value("event", "") == event ? 1U : 0U;
    }
    return n;
  }

  // Starts Run on a thread of its own.
  void start() {
    // cancel_ is set before the thread starts, so a callback that Run invokes can use it. Run
    // receives settings_ by reference, so tests change it only before this call.
    auto c = withCancel(Context::background());
    cancel_ = c.cancel;
    result_ = std::async(std::launch::async, [this, ctx = c.ctx] {
      return supervisor::Run(ctx, nullptr, tmp_.path().string(), config_.path().string(), settings_);
    });
  }
  // Stops Run; its result, or a failure when it does not return in time.
  Error stop(std::chrono::seconds limit = std::chrono::seconds(20)) {
    cancel_();
    if (result_.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "Run did not return after the stop";
      // The failure is already recorded, but Run still uses the fixture's members, so the test
      // must not go on to tear them down.
      result_.wait();
    }
    // get() empties the future, so a test calls either stop() or result_.get(), and only once.
    return result_.get();
  }
  bool tempRootEmpty() { return fs::is_empty(tmp_.path()); }

  static trust::testing::PKI* pki_;
  static std::shared_ptr<LineCollector> log_;
  testsupport::ScopedEnv env_;
  devbackend::Server backend_{devbackend::Options{}};
  TempDir repo_, config_, tmp_, state_;
  std::unique_ptr<Nginx> nginx_;
  RunSettings settings_;
  std::string uuid_;
  std::string standinState_;
  CancelFunc cancel_;
  // Declared last, so destroyed first: a future from std::async waits in its destructor until Run
  // has returned, while the members Run uses still exist.
  std::future<Error> result_;
};
trust::testing::PKI* RunTest::pki_ = nullptr;
std::shared_ptr<LineCollector> RunTest::log_;

TEST_F(RunTest, BootsRestartsOnMessageAndStopsCleanly) {
  publishSite();
  publishController();
  start();
  ASSERT_TRUE(eventually([&] { return count("start") >= 1; }, std::chrono::seconds(30))) << log_->text();

  auto ev = events();
  ASSERT_GE(ev.size(), 2U);
  EXPECT_EQ(ev[0].value("event", ""), "version") << "the executable is tested before it runs";
  nlohmann::json first;
  for (const auto& e : ev) {
    if (e.value("event", "") == "start") {
      first = e;
      break;
    }
  }
  EXPECT_EQ(first.value("uuid", ""), uuid_);
  EXPECT_TRUE(first.value("keyOpened", false));
  EXPECT_TRUE(first.value("terminateOnStdinClosed", false));
  EXPECT_EQ(fs::path(first.value("cwd", "")).filename(), "vmc-tmp");
  // The working directory is two levels below the root: tmp_/X/vmc-tmp has the parent tmp_/X,
  // whose parent is tmp_.
  EXPECT_EQ(fs::path(first.value("cwd", "")).parent_path().parent_path(), tmp_.path());
  EXPECT_EQ(backend_.registrations().size(), 1U);

  // A restart message kills the controller; it is started again.
  backend_.queueMessage(uuid_, {{"messageType", "restart"}, {"payload", nullptr}});
  // Events accumulate over the test, so the second start is a count of 2, not a new count of 1.
  ASSERT_TRUE(eventually([&] { return count("start") >= 2; }, std::chrono::seconds(30))) << log_->text();
  EXPECT_TRUE(contains(*log_, "vm message received: type: restart"));

  EXPECT_FALSE(stop());
  EXPECT_GE(count("stdinClosed"), 1U) << "the stop closes the controller's input";
  EXPECT_TRUE(contains(*log_, "vm controller killed due to context being canceled: (nil)"));
  EXPECT_TRUE(tempRootEmpty()) << "the private temporary directory is removed";
}

// A transient exit reuses the file on disk; it is checked against its
// signature again first. Bytes changed meanwhile (same size) are never
// started: the controller is downloaded again and the verified one runs.
TEST_F(RunTest, AControllerChangedOnDiskAfterItsCheckIsNeverStarted) {
  // The entries of runs apply to successive starts: the first exits at once with the given code,
  // the second has no overrides and keeps running.
  writeFile(state_.path() / "standin.json",
            nlohmann::json{{"stateDir", standinState_},
                           {"runs", {{{"exitCode", 3221225539U}, {"exitAfterMs", 0}}, nlohmann::json::object()}}}
                .dump());
  publishSite();
  publishController();
  start();
  ASSERT_TRUE(eventually([&] { return count("exit") >= 1; }, std::chrono::seconds(30))) << log_->text();
  // The pause before the reuse: the file is changed in place.
  fs::path exe;
  for (const auto& d : fs::directory_iterator(tmp_.path())) {
    for (const auto& sub : fs::directory_iterator(d.path())) {
      // Finds the controller at tmp_/X/bin-Y/controller.exe; rfind with position 0 is a prefix
      // test.
      if (sub.path().filename().string().rfind("bin-", 0) == 0) {
        exe = sub.path() / "controller.exe";
      }
    }
  }
  std::string bytes = testsupport::readFile(exe.string());
  const std::string from = "controller-standin 1.0.0";
  size_t at = bytes.find(from);
  ASSERT_NE(at, std::string::npos) << "the stand-in holds its version text";
  // Both texts are 24 characters long, so the size and all other offsets stay the same and only
  // the content differs.
  bytes.replace(at, from.size(), "controller-standin 6.6.6");
  writeFile(exe, bytes);

  ASSERT_TRUE(eventually([&] { return count("start") >= 2; }, std::chrono::seconds(30))) << log_->text();
  EXPECT_TRUE(contains(*log_, "the controller executable on disk no longer matches its signature")) << log_->text();
  EXPECT_FALSE(fs::exists(exe)) << "its folder went before the new download";
  size_t fetches = 0;
  for (const std::string& line : nginx_->accessLog()) {
    // The space after the name keeps requests for controller.exe.sig out of the count.
    fetches += line.find("/controller.exe ") != std::string::npos ? 1U : 0U;
  }
  EXPECT_EQ(fetches, 2U) << "the first download and the one after the failed check";
  EXPECT_FALSE(stop());
}

TEST_F(RunTest, StopWhileTheSiteConfigurationIsRetried) {
  start();  // nothing published: every fetch fails
  ASSERT_TRUE(eventually([&] { return contains(*log_, "failed to obtain configuration with error"); },
                         std::chrono::seconds(10)));
  auto before = Clock::now();
  EXPECT_FALSE(stop());
  // Far below the 20 seconds stop() would allow, so a pause that ran on would show here.
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(2)) << "the pause ends at the stop";
  EXPECT_TRUE(tempRootEmpty());
}

TEST_F(RunTest, UnreadableLocalConfigurationEndsRun) {
  publishSite();
  fs::remove(config_.path() / "controller.toml");
  start();
  // Run ends by itself here, so the test waits on the future without cancelling.
  ASSERT_EQ(result_.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  Error err = result_.get();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("failed to read default local configuration: ", 0), 0U) << err;
  EXPECT_TRUE(tempRootEmpty());
}

TEST_F(RunTest, PreregisteredRestartEndsTheProcessBeforeAnyController) {
  publishSite();
  publishController();
  backend_.setPreregParams(uuid_, {{"controllerRelease", "3.13"}, {"restart", true}});
  // A value the callback is not expected to pass, so the 0 checked below proves it was called.
  int status = -1;
  settings_.exitProcess = [&](int s) {
    status = s;
    // Ending the context lets Run return nil in place of the process exit.
    cancel_();  // in the real program the process ends here
  };
  start();
  ASSERT_EQ(result_.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(result_.get());
  EXPECT_EQ(status, 0);
  EXPECT_EQ(testsupport::readFile(config_.path() / "controller.toml"),
            "FIPSModeOff = true\ncontrollerRelease = \"3.13\"\n")
      << "the parameters are applied first";
  EXPECT_EQ(count("version") + count("start"), 0U);
}

TEST_F(RunTest, MissingSubvariantFallsBackToTheDefaultController) {
  publishSite();
  publishController();
  writeFile(config_.path() / "controller.toml", "FIPSModeOff = true\ncontrollerSubvariant = \"gpu\"\n");
  start();
  ASSERT_TRUE(eventually([&] { return count("start") >= 1; }, std::chrono::seconds(30))) << log_->text();
  // The log line holds the quotes in escaped form, hence the backslashes in the searched text.
  EXPECT_TRUE(contains(*log_, "error retrieving and validating controller of subvariant \\\"gpu\\\""));
  EXPECT_TRUE(contains(*log_, "falling back to default controller"));
  EXPECT_FALSE(stop());
  EXPECT_EQ(testsupport::readFile(config_.path() / "controller.toml"),
            "FIPSModeOff = true\ncontrollerSubvariant = \"gpu\"\n")
      << "the file keeps its subvariant for the next start";
}

// A controller that never answers --version has failed its test once the
// limit has passed: it is killed, downloaded again and run.
TEST_F(RunTest, VersionTestThatNeverEndsFailsAtTheLimit) {
  publishSite();
  publishController();
  // The delay of 600000 ms is ten minutes, far beyond both the one-second limit and the 30-second
  // wait below.
  writeFile(state_.path() / "standin.json",
            nlohmann::json{{"stateDir", standinState_}, {"version", {{"delayMs", 600000}}}}.dump());
  settings_.versionTestLimit = std::chrono::seconds(1);
  start();
  ASSERT_TRUE(eventually([&] { return count("start") >= 1; }, std::chrono::seconds(30))) << log_->text();
  // The kill reads "signal: killed" on Linux and "exit status 1" on Windows.
  EXPECT_TRUE(contains(*log_,
                       "got non-transient error from controller, will be re-downloaded: the --version test "
                       "did not end within 1s: vm controller exited with non-zero exit code: "))
      << log_->text();
  // One version event against two downloads: the copy fetched after the failed test is started
  // without a second test.
  EXPECT_EQ(count("version"), 1U);
  size_t gets = 0;
  for (const auto& line : nginx_->accessLog()) {
    gets += line.find("/controller.exe ") != std::string::npos && line.rfind("GET ", 0) == 0 ? 1U : 0U;
  }
  EXPECT_EQ(gets, 2U) << "downloaded again after the failed test";
  EXPECT_FALSE(stop());
}

// A stop while the init script runs ends it, and is no failure to log.
TEST_F(RunTest, StopDuringTheInitScriptLogsNoError) {
  if (platform::builtForWindows) {
    GTEST_SKIP() << "this test's PowerShell stand-in is a bash script (the script cases run on both systems with the "
                    "C++ stand-in)";
  }
  env_.set("PATH", std::string(KRYVANE_POWERSHELL_STANDIN) + ":" + testsupport::lookupEnv("PATH").value_or(""));
  const std::string calls = state_.file("powershell-calls");
  env_.set("POWERSHELL_STANDIN_LOG", calls);
  publishSite();
  publishController();
  // The script sleeps for 30 seconds, longer than the 20 stop() waits, so a script that outlived
  // the cancellation would make stop() report a failure.
  backend_.setPreregParams(uuid_, {{"init_script", base64Encode(std::string("sleep 30"))}});
  start();
  // The result is kept and asserted only after stop(), so Run is cancelled even when the script
  // never started.
  bool started = eventually([&] { return testsupport::readFile(calls).find(".ps1") != std::string::npos; },
                            std::chrono::seconds(30));
  Error err = stop();
  ASSERT_TRUE(started) << log_->text();
  EXPECT_FALSE(err) << err;
  EXPECT_FALSE(contains(*log_, "script failed")) << log_->text();
  EXPECT_FALSE(contains(*log_, "failed to run init script")) << log_->text();
  // The stop came during the init script, and no controller had been tested or started by then.
  EXPECT_EQ(count("version") + count("start"), 0U);
  EXPECT_TRUE(tempRootEmpty());
}

}  // namespace
}  // namespace kryvane::supervisor
