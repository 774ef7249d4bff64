/*
 * Checks start parameter parsing, the service handler and the console log inside the test process,
 * without a service manager. The handler tests queue requests, call Execute on the test's own
 * thread and then look at what it returned, logged and reported, with one recorder taking both
 * messages and status reports. On Linux KRYVANE_DMI_DIR points at the test's own directory, and
 * whether SMBIOS tables lie there decides if the run loop fails at once or goes on to wait.
 */
#include "app/service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/buildtarget.h"
#include "platform/files.h"
#include "support/capture.h"
#include "support/scopedenv.h"
#include "support/tempdir.h"

namespace kryvane::app {
namespace {

namespace fs = std::filesystem;

TEST(ServiceParams, GoFlagForms) {
  const ServiceParams defaults{"/opt/k", ""};
  // A non-empty err marks a row that must fail; its other fields are then ignored. In the fourth
  // row `is` ends the flags, so the later `-log /x` leaves the log at /l. In the fifth,
  // `-configdir=` replaces the default with an empty text.
  struct Case {
    std::vector<std::string> args;
    std::string configDir, logFile, err;
  } cases[] = {
      {{}, "/opt/k", "", ""},
      {{"is", "manual-started"}, "/opt/k", "", ""},
      {{"-configdir", "/c", "--log=/l"}, "/c", "/l", ""},
      {{"--configdir", "/c", "-log", "/l", "is", "-log", "/x"}, "/c", "/l", ""},
      {{"-configdir=", "--", "-log", "/l"}, "", "", ""},
      {{"-configdir"}, "", "", "flag needs an argument: -configdir"},
      {{"-h"}, "", "", "flag: help requested"},
      {{"-help"}, "", "", "flag: help requested"},
      {{"-verbose"}, "", "", "flag provided but not defined: -verbose"},
      {{"---log", "x"}, "", "", "bad flag syntax: ---log"},
  };
  for (const Case& c : cases) {
    auto r = parseServiceParams(c.args, defaults);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok()) << c.err;
      EXPECT_EQ(r.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->configDir, c.configDir);
    EXPECT_EQ(r->logFile, c.logFile);
  }
}

TEST(ServiceParams, LogSizeInMiB) {
  const ServiceParams defaults{"/opt/k", "/opt/k/controller.log"};
  // The limit is inclusive: 1048576 is 2^20, maxLogSizeMiB itself, and 1048577 fails. The long row
  // of nines does not fit in 64 bits and must give the same parse error, not a wrapped number.
  // `-1` is taken as the flag's value despite its dash.
  struct Case {
    std::vector<std::string> args;
    uint64_t mib;
    std::string err;
  } cases[] = {
      {{}, 10, ""},
      {{"-logsize", "0"}, 0, ""},
      {{"--logsize=25", "-log", "/l"}, 25, ""},
      {{"-logsize", "1048576"}, 1048576, ""},
      {{"-logsize"}, 0, "flag needs an argument: -logsize"},
      {{"-logsize", "-1"}, 0, "invalid value \"-1\" for flag -logsize: parse error"},
      {{"-logsize=1.5"}, 0, "invalid value \"1.5\" for flag -logsize: parse error"},
      {{"-logsize="}, 0, "invalid value \"\" for flag -logsize: parse error"},
      {{"-logsize", "1048577"}, 0, "invalid value \"1048577\" for flag -logsize: parse error"},
      {{"-logsize", "99999999999999999999999"},
       0,
       "invalid value \"99999999999999999999999\" for flag -logsize: parse error"},
  };
  for (const Case& c : cases) {
    auto r = parseServiceParams(c.args, defaults);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok()) << c.err;
      EXPECT_EQ(r.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->logSizeMiB, c.mib);
  }
}

// Writers take the mutex, but the tests read `lines` and `states` without it, so they must wait
// until Execute has returned.
class Recorder : public EventSink, public StatusReports {
 public:
  void Info(uint32_t id, const std::string& msg) override { add("info", id, msg); }
  void Warning(uint32_t id, const std::string& msg) override { add("warn", id, msg); }
  void Error(uint32_t id, const std::string& msg) override { add("error", id, msg); }
  void Close() override {}
  void report(const Status& s) override {
    std::lock_guard<std::mutex> lock(mu_);
    states.push_back(s.state);
  }
  std::vector<std::string> lines;
  std::vector<State> states;

 private:
  void add(const char* kind, uint32_t id, const std::string& msg) {
    std::lock_guard<std::mutex> lock(mu_);
    lines.push_back(fmt::format("{}({}): {}", kind, id, msg));
  }
  std::mutex mu_;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No SMBIOS tables here: the run loop ends at once with an error.
    // Each test has its own directory: ctest runs the tests side by side.
    env_.set("KRYVANE_DMI_DIR", dir_.string());  // no thread reads it meanwhile
  }
  testsupport::TempDir tmp_;
  // Must stay below tmp_: members are initialized in declaration order, and this one calls
  // tmp_.path().
  const fs::path& dir_ = tmp_.path();
  testsupport::ScopedEnv env_;
  Recorder rec_;
  RequestQueue requests_;
};

TEST_F(ServiceTest, BadArgumentsEndWithServiceSpecificCode) {
  vmcService svc(false, rec_, {});
  ExitCode ec = svc.Execute({"kryvane-vm-controller", "-configdir"}, requests_, rec_);
  EXPECT_TRUE(ec.serviceSpecific);
  EXPECT_EQ(ec.code, 1U);
  ASSERT_EQ(rec_.lines.size(), 1U);
  EXPECT_EQ(rec_.lines[0],
            "error(1): bad arguments to service kryvane-vm-controller: flag needs an argument: -configdir");
}

TEST_F(ServiceTest, UnopenableLogFileEndsWithServiceSpecificCode) {
  vmcService svc(false, rec_, {});
  ExitCode ec = svc.Execute({"k", "-log", (dir_ / "missing" / "x.log").string()}, requests_, rec_);
  EXPECT_TRUE(ec.serviceSpecific);
  EXPECT_EQ(ec.code, 1U);
  ASSERT_EQ(rec_.lines.size(), 1U);
  // rfind from position 0 matches at the start only, which leaves the system's own reason after
  // the path open.
  EXPECT_EQ(rec_.lines[0].rfind("error(1): unable to open log file " + (dir_ / "missing" / "x.log").string(), 0), 0U);
}

TEST_F(ServiceTest, RunLoopFailureStopsNormallyAndTheLogStartsEmpty) {
  if (platform::builtForWindows) {
    GTEST_SKIP() << "the run loop fails here for want of SMBIOS tables in KRYVANE_DMI_DIR, which only the Linux "
                    "backend reads; Windows has GetSystemFirmwareTable";
  }
  const fs::path log = dir_ / "stub.log";
  { std::ofstream(log) << "the previous start's lines\n"; }
  fs::permissions(log, fs::perms::owner_read | fs::perms::owner_write);
  // Requests queued before the run ends are answered first.
  requests_.push(ChangeRequest{static_cast<uint32_t>(Cmd::Interrogate), 0, 0, Status{State::Running, 5}});
  // Control 10 is logged as unexpected and gets no status report. The logged text lists the
  // request's fields in order, with Running printed as 4.
  requests_.push(ChangeRequest{10, 0, 0, Status{State::Running, 5}});
  vmcService svc(false, rec_, {});
  ExitCode ec = svc.Execute({"k", "-log", log.string(), "-configdir", dir_.string()}, requests_, rec_);
  // A failed run loop still counts as a normal end; only the logged line tells the reason.
  EXPECT_FALSE(ec.serviceSpecific);
  EXPECT_EQ(ec.code, 0U);
  ASSERT_EQ(rec_.lines.size(), 2U);
  EXPECT_EQ(rec_.lines[0], "error(1): unexpected control request #{10 0 0 {4 5}}");
  EXPECT_EQ(rec_.lines[1].rfind("error(1): service stopping due to error: failed to retrieve system UUID: ", 0), 0U)
      << rec_.lines[1];
  // The second Running is the answer to Interrogate. The list ends at StopPending because Execute
  // itself does not report Stopped.
  EXPECT_EQ(rec_.states, (std::vector<State>{State::StartPending, State::Running, State::Running, State::StopPending}));
  std::ifstream in(log);
  std::string first;
  std::getline(in, first);
  EXPECT_NE(first, "the previous start's lines") << "every start begins a new log";
}

TEST_F(ServiceTest, StopRequestEndsTheRunLoop) {
  // The run loop waits for its site configuration (nothing listens on the
  // repository port) until the stop.
  fs::copy_file(fs::path(KRYVANE_SMBIOS_FIXTURE) / "DMI", dir_ / "DMI", fs::copy_options::overwrite_existing);
  // With both table files in place the system UUID can be read, so the run loop gets past the
  // failure the previous test relies on.
  fs::copy_file(fs::path(KRYVANE_SMBIOS_FIXTURE) / "smbios_entry_point", dir_ / "smbios_entry_point",
                fs::copy_options::overwrite_existing);
  supervisor::RunSettings settings;
  settings.repo = supervisor::Repository{"127.0.0.1:1", "mingw64"};
  vmcService svc(true, rec_, settings);
  // Execute blocks this thread until the stop, so the request has to come from another one; the
  // delay lets the run loop start first.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    requests_.push(ChangeRequest{static_cast<uint32_t>(Cmd::Stop), 0, 0, Status{State::Running, 5}});
  });
  auto before = std::chrono::steady_clock::now();
  ExitCode ec = svc.Execute({"k", "-configdir", dir_.string()}, requests_, rec_);
  // A std::thread destroyed while joinable ends the program, so no check that can return early may
  // stand before this.
  stopper.join();
  EXPECT_EQ(ec.code, 0U);
  // The run loop pauses 5 seconds between retries; a bound of 3 shows that the stop interrupts the
  // pause instead of waiting it out.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
  // The message is evaluated only when the check fails, so lines[0] is not touched on an empty
  // vector.
  EXPECT_TRUE(rec_.lines.empty()) << rec_.lines[0];
  EXPECT_EQ(rec_.states.back(), State::StopPending);
}

TEST(ConsoleLog, OneLinePerMessage) {
  auto buf = std::make_shared<testsupport::CaptureWriter>();
  auto log = newConsoleLog("kryvane-vm-controller", buf);
  log->Info(1, "starting kryvane-vm-controller service");
  log->Warning(1, "w");
  log->Error(1, "e");
  EXPECT_EQ(buf->text(),
            "kryvane-vm-controller.info(1): starting kryvane-vm-controller service\n"
            "kryvane-vm-controller.warn(1): w\nkryvane-vm-controller.error(1): e\n");
}

}  // namespace
}  // namespace kryvane::app
