#include "supervisor/runner.h"

#include <gtest/gtest.h>

#include <re2/re2.h>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "imageconfig/records.h"
#include "logger/lines.h"
#include "logger/logfile.h"
#include "logger/logger.h"
#include "platform/buildtarget.h"
#include "support/capture.h"
#include "support/scopedenv.h"
#include "support/tempdir.h"
#include "trust/vmkeys.h"

namespace kryvane::supervisor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class RunnerFixture : public ::testing::Test {
 protected:
  // The log so far (waits for the writer).
  std::string logText() { return log_.text(); }

  static std::shared_ptr<platform::Process> process(const std::string& program, std::vector<std::string> args = {}) {
    platform::ProcessSpec s;
    s.program = program;
    s.args = std::move(args);
    return std::make_shared<platform::Process>(std::move(s));
  }

  std::string file(const std::string& name) { return dir_.file(name); }
  // The stand-in's recorded events (its stateDir is file("state")).
  std::vector<nlohmann::json> events() {
    std::vector<nlohmann::json> out;
    std::ifstream in(file("state/events.jsonl"));
    for (std::string line; std::getline(in, line);) {
      out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

  // Cancels `cancel` after `after`, on a thread joined by the fixture.
  void cancelAfter(CancelFunc cancel, std::chrono::milliseconds after) {
    stopper_ = std::jthread([cancel = std::move(cancel), after] {
      std::this_thread::sleep_for(after);
      cancel();
    });
  }

  // Cancels `cancel` once `ready` holds (20 s at most), on a thread joined by
  // the fixture: a loaded machine may take long to reach the point a test needs.
  void cancelWhen(CancelFunc cancel, std::function<bool()> ready) {
    stopper_ = std::jthread([cancel = std::move(cancel), ready = std::move(ready)] {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!ready() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      cancel();
    });
  }

  testsupport::TempDir dir_;
  // The stand-in's configuration file and what a case changes besides.
  testsupport::ScopedEnv env_;
  testsupport::LogCapture log_;
  std::jthread stopper_;
};

// The controller of these cases is the stand-in, the same program on every
// system, told what to do by its configuration file.
class RunnerTest : public RunnerFixture {
 protected:
  // One run's behaviour (the stand-in's README), its events in state/.
  void behave(const nlohmann::json& run) {
    testsupport::writeFile(file("standin.json"), nlohmann::json{{"stateDir", file("state")}, {"runs", {run}}}.dump());
    env_.set("KRYVANE_STANDIN_CONFIG", file("standin.json"));
  }
  nlohmann::json event(const std::string& name) {
    for (const auto& e : events()) {
      if (e.value("event", "") == name) return e;
    }
    return nullptr;
  }
  // A copy of the stand-in at `rel` in the test directory.
  std::string copyStandin(const std::string& rel) {
    fs::path to = dir_.path() / rel;
    fs::create_directories(to.parent_path());
    fs::copy_file(KRYVANE_STANDIN, to, fs::copy_options::overwrite_existing);
    return to.string();
  }
};

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The text of a kill: a signal on POSIX, exit code 1 on Windows.
const std::string killedText = platform::builtForWindows ? "exit status 1" : "signal: Killed";

TEST_F(RunnerTest, ExitCodesAreClassified) {
  struct Case {
    nlohmann::json run;
    execResult result;
    std::string err;
  } cases[] = {
      {{{"exitCode", 0}}, execResult::execResultClean, "<nil>"},
      {{{"exitCode", 1}}, execResult::execResultFailed, "VM controller exited with non-zero exit code: exit status 1"},
      {{{"exitCode", transientExitStatus}},
       execResult::execResultTransient,
       "VM controller exited with non-zero exit code: exit status " +
           std::to_string(static_cast<uint32_t>(platform::nativeExitCode(transientExitStatus)))},
      {{{"killSelf", true}},
       execResult::execResultFailed,
       "VM controller exited with non-zero exit code: " + killedText},
  };
  for (auto& c : cases) {
    c.run["readConfig"] = false;
    c.run["exitAfterMs"] = 0;
    behave(c.run);
    auto out = runController(Context::background(), process(KRYVANE_STANDIN), "{}");
    EXPECT_EQ(out.result, c.result) << c.run;
    EXPECT_EQ(out.err.text(), c.err) << c.run;
  }
  EXPECT_NE(logText().find("executing vm controller"), std::string::npos);
}

TEST_F(RunnerTest, MissingExecutableFailsToStart) {
  auto out = runController(Context::background(), process(file("nope")), "{}");
  EXPECT_EQ(out.result, execResult::execResultFailed);
  if (platform::builtForWindows) {
    // Windows names the program with backslashes and says it in its own words.
    EXPECT_TRUE(out.err.text().starts_with("VM Controller failed to start: exec: \"")) << out.err;
    EXPECT_NE(out.err.text().find("nope\": "), std::string::npos) << out.err;
  } else {
    EXPECT_EQ(out.err.text(),
              "VM Controller failed to start: exec: \"" + file("nope") + "\": no such file or directory");
  }
}

TEST_F(RunnerTest, TransientTestFollowsTheExitStatusOnly) {
  auto versionExit = [this](uint32_t code) {
    testsupport::writeFile(file("standin.json"), nlohmann::json{{"version", {{"exitCode", code}}}}.dump());
    env_.set("KRYVANE_STANDIN_CONFIG", file("standin.json"));
    platform::Process p(platform::ProcessSpec{KRYVANE_STANDIN, {"--version"}, "", std::nullopt, nullptr, nullptr});
    EXPECT_FALSE(p.start());
    return p.wait();
  };
  Error transient = versionExit(transientExitStatus);
  Error other = versionExit(transientExitStatus - 1);
  EXPECT_TRUE(isTransientExecErr(transient)) << transient;
  EXPECT_TRUE(isTransientExecErr(transient.wrap("context")));
  EXPECT_FALSE(isTransientExecErr(other)) << other;
  EXPECT_FALSE(
      isTransientExecErr(Error("exit status " + std::to_string(platform::nativeExitCode(transientExitStatus)))))
      << "text alone is no process state";
  EXPECT_FALSE(isTransientExecErr(Error()));
}

// The document is written once, with nothing after it, and the input
// stays open: the controller ends by itself with its input still open.
TEST_F(RunnerTest, ConfigIsWrittenAndTheInputStaysOpen) {
  behave({{"checkKey", false}, {"exitAfterMs", 300}});
  auto out = runController(Context::background(), process(KRYVANE_STANDIN), R"({"uuid":"u"})");
  EXPECT_EQ(out.result, execResult::execResultClean) << out.err;
  EXPECT_EQ(event("start").value("configBytes", 0), 12);
  EXPECT_EQ(event("start").value("uuid", ""), "u");
  EXPECT_TRUE(event("exit").value("inputOpen", false));
  EXPECT_EQ(event("exit").value("inputBytes", -1), 0);
  EXPECT_TRUE(event("stdinClosed").is_null());
}

TEST_F(RunnerTest, EmptyConfigWritesNothingAndLeavesTheInputOpen) {
  behave({{"readConfig", false}, {"exitAfterMs", 300}});
  auto out = runController(Context::background(), process(KRYVANE_STANDIN), "");
  EXPECT_EQ(out.result, execResult::execResultClean) << out.err;
  EXPECT_TRUE(event("exit").value("inputOpen", false));
  EXPECT_EQ(event("exit").value("inputBytes", -1), 0);
}

TEST_F(RunnerTest, LibDirectoryBesideTheExecutableSetsTheLibraryPath) {
  env_.set("LD_LIBRARY_PATH", "/inherited");
  struct Case {
    std::string sub;
    bool libDir;
    bool libFile;
    std::string want;
  } cases[] = {
      {"with-dir", true, false, ""},
      {"with-file", false, true, "/inherited"},
      {"without", false, false, "/inherited"},
  };
  for (const auto& c : cases) {
    fs::path dir = dir_.path() / c.sub;
    fs::create_directories(dir);
    if (c.libDir) {
      fs::create_directories(dir / "lib");
    }
    if (c.libFile) {
      testsupport::writeFile(dir / "lib", "not a directory");
    }
    fs::remove_all(file("state"));
    behave({{"readConfig", false}, {"exitAfterMs", 0}});
    std::string exe = copyStandin(c.sub + (platform::builtForWindows ? "/controller.exe" : "/controller"));
    auto out = runController(Context::background(), process(exe), "");
    EXPECT_EQ(out.result, execResult::execResultClean) << out.err;
    std::string want = c.libDir ? (fs::path(exe).parent_path() / "lib").string() : c.want;
    EXPECT_EQ(event("start").value("ldLibraryPath", "?"), want) << c.sub;
  }
}

TEST_F(RunnerTest, StopClosesTheInputAndAWellBehavedControllerEnds) {
  behave({{"checkKey", false}, {"exitCode", 5}});
  auto [ctx, cancel] = withCancel(Context::background());
  cancelWhen(cancel, [this] { return !event("start").is_null(); });
  auto start = Clock::now();
  auto out = runController(ctx, process(KRYVANE_STANDIN), "{}", 10s);
  EXPECT_EQ(out.result, execResult::execResultKilled);
  EXPECT_FALSE(out.err) << "the exit code is not looked at";
  EXPECT_LT(Clock::now() - start, 8s) << "ended within the grace period";
  EXPECT_FALSE(event("stdinClosed").is_null());
  EXPECT_EQ(event("exit").value("code", 0), 5);
  std::string log = logText();
  EXPECT_NE(log.find("stopping vm controller due to external signal"), std::string::npos);
  EXPECT_EQ(log.find("killing"), std::string::npos);
}

TEST_F(RunnerTest, StopEndsAConfigWriteThatTheControllerNeverReads) {
  // The controller never reads: 8 MiB cannot fit in the pipe.
  behave({{"readConfig", false}, {"readInput", false}});
  auto [ctx, cancel] = withCancel(Context::background());
  cancelAfter(cancel, 100ms);
  auto start = Clock::now();
  auto out = runController(ctx, process(KRYVANE_STANDIN), std::string(8U << 20U, ' '), 200ms);
  EXPECT_EQ(out.result, execResult::execResultKilled);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(logText().find("failed to pass config"), std::string::npos) << "a stop is not a write failure";
}

TEST_F(RunnerTest, AnEarlyExitDuringTheWriteIsLoggedAndClassified) {
  behave({{"readConfig", false}, {"readInput", false}, {"exitAfterMs", 0}, {"exitCode", 1}});
  auto out = runController(Context::background(), process(KRYVANE_STANDIN), std::string(8U << 20U, ' '));
  EXPECT_EQ(out.result, execResult::execResultFailed);
  EXPECT_NE(logText().find("runcontroller: failed to pass config to vmc with error"), std::string::npos);
}

TEST_F(RunnerTest, KillFromAnotherThreadIsAFailedRun) {
  behave({{"readConfig", false}, {"readInput", false}});
  auto p = process(KRYVANE_STANDIN);
  std::jthread poller([p] {
    // A kill before the start does nothing; then the running process goes.
    while (!p->started()) {
      (void)p->kill();
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(p->kill());
  });
  auto out = runController(Context::background(), p, "{}");
  EXPECT_EQ(out.result, execResult::execResultFailed);
  EXPECT_EQ(out.err.text(), "VM controller exited with non-zero exit code: " + killedText);
}

TEST_F(RunnerTest, AlreadyStoppedContextStartsNothing) {
  behave({{"readConfig", false}, {"exitAfterMs", 0}});
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  auto p = process(KRYVANE_STANDIN);
  auto out = runController(ctx, p, "{}");
  EXPECT_EQ(out.result, execResult::execResultKilled);
  EXPECT_FALSE(p->started());
  EXPECT_TRUE(events().empty());
}

// The controller stand-in, fed a real ControllerConfig with a real VM key.
class StandinTest : public RunnerFixture {
 protected:
  void configure(const nlohmann::json& settings) {
    testsupport::writeFile(file("standin.json"), settings.dump());
    env_.set("KRYVANE_STANDIN_CONFIG", file("standin.json"));
  }
  static std::string controllerConfig(bool goodKey) {
    auto keys = trust::generateVMKeys();
    EXPECT_TRUE(keys.ok()) << keys.error();
    imageconfig::ControllerConfig cc;
    cc.Key = keys->key;
    if (!goodKey) {
      cc.Key->Password = Bytes(44, 'A');
    }
    cc.UUID = "4c4c4544-0042";
    cc.VMName = "vm-1";
    cc.Options.TerminateOnStdinClosed = true;
    return imageconfig::encodeJSON(cc);
  }
};

TEST_F(StandinTest, VersionAnswerAndCodeAreConfigurable) {
  configure({{"version", {{"exitCode", 3221225539U}}}, {"stateDir", file("state")}});
  auto out = runController(Context::background(), process(KRYVANE_STANDIN, {"--version"}), "");
  EXPECT_EQ(out.result, execResult::execResultTransient) << out.err;
  ASSERT_EQ(events().size(), 1U);
  EXPECT_EQ(events()[0]["event"], "version");
}

TEST_F(StandinTest, OpensTheKeyAndEndsWhenItsInputCloses) {
  configure({{"stateDir", file("state")}});
  auto [ctx, cancel] = withCancel(Context::background());
  // The stop comes once the stand-in has read its configuration and opened the key.
  cancelWhen(cancel, [this] { return readAll(file("state/events.jsonl")).find('\n') != std::string::npos; });
  auto out = runController(ctx, process(KRYVANE_STANDIN), controllerConfig(true), 10s);
  EXPECT_EQ(out.result, execResult::execResultKilled);
  auto ev = events();
  ASSERT_EQ(ev.size(), 3U);
  EXPECT_EQ(ev[0]["event"], "start");
  EXPECT_EQ(ev[0]["keyOpened"], true);
  EXPECT_EQ(ev[0]["uuid"], "4c4c4544-0042");
  EXPECT_EQ(ev[0]["terminateOnStdinClosed"], true);
  EXPECT_EQ(ev[1]["event"], "stdinClosed");
  EXPECT_EQ(ev[2]["event"], "exit");
  EXPECT_EQ(logText().find("killing"), std::string::npos);
}

TEST_F(StandinTest, RunsFollowTheirListAndABadKeyFails) {
  configure({{"stateDir", file("state")},
             {"runs", {{{"exitCode", 1}, {"exitAfterMs", 0}}, {{"exitCode", 0}, {"exitAfterMs", 0}}}}});
  std::string config = controllerConfig(true);
  EXPECT_EQ(runController(Context::background(), process(KRYVANE_STANDIN), config).result,
            execResult::execResultFailed);
  EXPECT_EQ(runController(Context::background(), process(KRYVANE_STANDIN), config).result, execResult::execResultClean);
  auto bad = runController(Context::background(), process(KRYVANE_STANDIN), controllerConfig(false));
  EXPECT_EQ(bad.err.text(), "VM controller exited with non-zero exit code: exit status 3");
}

// A controller that stays on once its input is closed is killed when the
// grace period has passed; a stop never waits for it longer.
TEST_F(StandinTest, OneThatIgnoresItsClosedInputIsKilledAfterTheGracePeriod) {
  configure({{"stateDir", file("state")}, {"runs", {{{"ignoreStdinClose", true}}}}});
  auto p = process(KRYVANE_STANDIN);
  auto [ctx, cancel] = withCancel(Context::background());
  cancelWhen(cancel, [this] { return readAll(file("state/events.jsonl")).find('\n') != std::string::npos; });
  auto start = Clock::now();
  auto out = runController(ctx, p, controllerConfig(true), 300ms);
  EXPECT_EQ(out.result, execResult::execResultKilled);
  EXPECT_FALSE(out.err);
  EXPECT_GE(Clock::now() - start, 300ms) << "the grace period is given";
  EXPECT_TRUE(p->kill()) << "the process is gone";
  auto ev = events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev[0]["event"], "start");
  EXPECT_NE(ev.back()["event"], "exit") << "it never ended by itself";
  EXPECT_NE(logText().find("vm controller did not stop gracefully in 300ms, killing"), std::string::npos);
}

// The controller's output through the service into a rotating log file,
// while the service logs too.
class ControllerLogTest : public StandinTest {
 protected:
  void useLog(int64_t limit, int oldFiles) {
    logger::instance().Close();  // only the file from here on
    limits_ = logger::LogFileLimits{limit, oldFiles};
    auto f = logger::openLogFile(logPath_, limits_);
    ASSERT_TRUE(f.ok()) << f.error();
    logFile_ = *f;
    logger::instance().AddOutput(logFile_, logger::LogLevel::Trace, 0);
  }

  std::shared_ptr<platform::Process> controller() {
    auto p = process(KRYVANE_STANDIN);
    p->spec().stdoutTo = controllerOutput(logFile_);
    p->spec().stderrTo = p->spec().stdoutTo;
    return p;
  }

  // The service logs "stub N" lines from a thread of its own until stopped,
  // at most `most` of them: how many fit in the log must not depend on how
  // long the controller takes (under Wine a pipe is far slower).
  void startStubLogging(int64_t most) {
    stubLogger_ = std::jthread([this, most](const std::stop_token& stop) {
      while (!stop.stop_requested() && stubLines_ < most) {
        logger::Info("stub {}", stubLines_++);
        std::this_thread::sleep_for(100us);
      }
    });
  }
  void stopStubLogging() {
    stubLogger_.request_stop();
    stubLogger_.join();
  }

  struct Kept {
    std::vector<int64_t> controllerSeq;  // flood lines, in file order
    std::vector<int64_t> stubSeq;        // "stub N" lines, in file order
    int64_t floodDone = -1;              // the count the controller reported
    uintmax_t totalBytes = 0;
    size_t files = 0;
  };

  // Whether the log holds about `lines` flood lines (of 100 bytes) yet: a
  // stop must come once the controller writes, however long its start took.
  std::function<bool()> logHolds(int lines) {
    return [path = logPath_, bytes = static_cast<uintmax_t>(lines) * 100U] {
      std::error_code ec;
      return fs::file_size(path, ec) >= bytes && !ec;
    };
  }

  // Reads every kept file, oldest first, and checks that each line is one
  // the controller or the service wrote whole.
  Kept read() {
    Kept k;
    for (int n = limits_.oldFiles; n >= 0; --n) {
      std::string p = n == 0 ? logPath_ : logger::rotatedLogFile(logPath_, n);
      if (!fs::exists(p)) {
        continue;
      }
      ++k.files;
      auto size = static_cast<int64_t>(fs::file_size(p));
      k.totalBytes += static_cast<uintmax_t>(size);
      EXPECT_LE(size, limits_.maxBytes) << p;
      std::ifstream in(p);
      for (std::string line; std::getline(in, line);) {
        classify(line, k);
      }
    }
    return k;
  }

  static void classify(const std::string& line, Kept& k) {
    static const RE2 flood(R"re(\{"seq":(\d+),"stream":"std(?:out|err)","pad":"x*"\})re");
    static const RE2 done(R"(controller-standin: flood done lines=(\d+) bytes=\d+)");
    int64_t n = 0;
    if (RE2::FullMatch(line, flood, &n)) {
      k.controllerSeq.push_back(n);
      return;
    }
    if (RE2::FullMatch(line, done, &n)) {
      k.floodDone = n;
      return;
    }
    if (line.starts_with("controller-standin: {")) {
      return;  // its start and exit events
    }
    auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(j.is_object() && j.contains("data")) << "torn or foreign line: " << line.substr(0, 200);
    std::string data = j["data"];
    if (data.starts_with("stub ")) {
      k.stubSeq.push_back(std::stoll(data.substr(5)));
    }
  }

  // Consecutive numbers from the first kept one: nothing lost or reordered.
  static void expectContiguous(const std::vector<int64_t>& seq, const char* what) {
    for (size_t i = 1; i < seq.size(); ++i) {
      ASSERT_EQ(seq[i], seq[i - 1] + 1) << what << " at index " << i;
    }
  }

  std::string logPath_ = file("controller.log");
  logger::LogFileLimits limits_;
  std::shared_ptr<Writer> logFile_;
  std::atomic<int64_t> stubLines_ = 0;
  std::jthread stubLogger_;
};

TEST_F(ControllerLogTest, AFloodingControllerAndTheServiceShareTheLogWithoutLosingALine) {
  useLog(int64_t{128} << 10U, 100);  // room for everything: nothing rotates away
  configure({{"runs", {{{"readConfig", false}, {"floodMiB", 6}, {"floodStderrEvery", 7}, {"exitAfterFlood", true}}}}});
  startStubLogging(25000);  // some 3 MiB
  auto out = runController(Context::background(), controller(), "");
  stopStubLogging();
  logger::instance().Close();
  EXPECT_EQ(out.result, execResult::execResultClean) << out.err;
  Kept k = read();
  EXPECT_GT(k.files, 40U);
  ASSERT_GT(k.floodDone, 60000);
  ASSERT_EQ(static_cast<int64_t>(k.controllerSeq.size()), k.floodDone);
  EXPECT_EQ(k.controllerSeq.front(), 0);
  expectContiguous(k.controllerSeq, "controller line");
  ASSERT_EQ(static_cast<int64_t>(k.stubSeq.size()), stubLines_.load());
  EXPECT_EQ(k.stubSeq.front(), 0);
  expectContiguous(k.stubSeq, "service line");
}

TEST_F(ControllerLogTest, ALongChattyRunKeepsTheDiskUseAtTheLimit) {
  const int64_t limit = int64_t{256} << 10U;
  const int oldFiles = 3;
  useLog(limit, oldFiles);
  configure({{"runs", {{{"readConfig", false}, {"floodMiB", 16}, {"floodBuffered", true}, {"exitAfterFlood", true}}}}});
  // Fewer service lines than the kept files hold, however long the
  // controller takes to end: the last flood line stays in them.
  startStubLogging(5000);
  auto out = runController(Context::background(), controller(), "");
  stopStubLogging();
  logger::instance().Close();
  EXPECT_EQ(out.result, execResult::execResultClean) << out.err;
  Kept k = read();
  EXPECT_EQ(k.files, static_cast<size_t>(oldFiles + 1));
  EXPECT_LE(k.totalBytes, static_cast<uintmax_t>(limit * (oldFiles + 1)));
  EXPECT_FALSE(fs::exists(logger::rotatedLogFile(logPath_, oldFiles + 1)));
  // The newest lines are kept, with no gap: the last flood line is there.
  ASSERT_FALSE(k.controllerSeq.empty());
  EXPECT_EQ(k.controllerSeq.back(), k.floodDone - 1);
  expectContiguous(k.controllerSeq, "controller line");
  expectContiguous(k.stubSeq, "service line");
}

TEST_F(ControllerLogTest, AStopDuringHeavyOutputLosesNothingTheControllerWrote) {
  useLog(int64_t{1} << 20U, 400);
  configure({{"runs", {{{"readConfig", false}, {"floodMiB", -1}}}}});
  auto [ctx, cancel] = withCancel(Context::background());
  cancelWhen(cancel, logHolds(200));
  auto out = runController(ctx, controller(), "", 10s);
  logger::instance().Close();
  EXPECT_EQ(out.result, execResult::execResultKilled);
  Kept k = read();
  ASSERT_GT(k.floodDone, 0) << "the controller's last line is missing";
  ASSERT_EQ(static_cast<int64_t>(k.controllerSeq.size()), k.floodDone);
  expectContiguous(k.controllerSeq, "controller line");
}

TEST_F(ControllerLogTest, AKilledControllerLeavesWholeLinesUpToItsEnd) {
  useLog(int64_t{1} << 20U, 400);
  configure({{"runs", {{{"readConfig", false}, {"floodMiB", -1}, {"ignoreStdinClose", true}}}}});
  auto [ctx, cancel] = withCancel(Context::background());
  cancelWhen(cancel, logHolds(200));
  auto out = runController(ctx, controller(), "", 200ms);
  logger::Info("after the end");
  logger::instance().Close();
  EXPECT_EQ(out.result, execResult::execResultKilled);
  Kept k = read();  // every line whole, the last one included
  ASSERT_GT(k.controllerSeq.size(), 100U);
  EXPECT_EQ(k.controllerSeq.front(), 0);
  expectContiguous(k.controllerSeq, "controller line");
  std::string last = testsupport::readFile(logPath_);
  EXPECT_NE(last.find("\"data\":\"after the end\""), std::string::npos);
}

// The road of a "restart" message: another thread kills the controller
// while its output flows through the pump into the log. The run ends as a
// failed one with the lines written up to the kill, the service's own log
// goes on, and the next run starts and ends as usual.
TEST_F(ControllerLogTest, AKillFromAnotherThreadDuringOutputEndsTheRunAndTheNextRunGoesOn) {
  useLog(int64_t{1} << 20U, 400);
  configure({{"runs",
              {{{"readConfig", false}, {"floodMiB", -1}, {"ignoreStdinClose", true}},
               {{"readConfig", false}, {"exitAfterMs", 0}}}},
             {"stateDir", file("state")}});
  auto p = controller();
  std::jthread killer([p, ready = logHolds(200)] {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!ready() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(p->kill());
  });
  auto out = runController(Context::background(), p, "", 10s);
  killer.join();
  EXPECT_EQ(out.result, execResult::execResultFailed) << out.err;
  EXPECT_TRUE(out.err.text().starts_with("VM controller exited with non-zero exit code: ")) << out.err;
  logger::Info("after the kill");

  auto next = runController(Context::background(), controller(), "", 10s);
  EXPECT_EQ(next.result, execResult::execResultClean) << next.err;
  logger::Info("after the next run");
  logger::instance().Close();

  Kept k = read();  // every line whole, the last one before the kill included
  ASSERT_GT(k.controllerSeq.size(), 100U);
  expectContiguous(k.controllerSeq, "controller line");
  std::string text = testsupport::readFile(logPath_);
  EXPECT_NE(text.find("\"data\":\"after the kill\""), std::string::npos);
  EXPECT_NE(text.find("\"data\":\"after the next run\""), std::string::npos);
  EXPECT_EQ(text.find("killing"), std::string::npos) << "no stop was asked for";
}

TEST_F(ControllerLogTest, AnEndlessLineIsCutAndAnUnfinishedLastLineEnded) {
  useLog(int64_t{4} << 20U, 2);
  configure({{"runs",
              {{{"readConfig", false},
                {"exitAfterMs", 0},
                {"quiet", true},
                {"stdoutRepeat", {{"text", std::string(1000, 'z')}, {"times", 3000}}},
                {"stdoutText", "tail without end"}}}}});
  auto p = process(KRYVANE_STANDIN);
  p->spec().stdoutTo = controllerOutput(logFile_);
  p->spec().stderrTo = p->spec().stdoutTo;
  auto out = runController(Context::background(), p, "");
  logger::Info("next");
  logger::instance().Close();
  EXPECT_EQ(out.result, execResult::execResultClean) << out.err;
  std::istringstream in(testsupport::readFile(logPath_));
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) {
    lines.push_back(l);
  }
  size_t zs = 0;
  size_t pieces = 0;
  for (const auto& l : lines) {
    EXPECT_LE(l.size() + 1, logger::maxPassthroughLine);
    if (l.starts_with("zzz")) {
      ++pieces;
      std::string_view v = l;
      if (v.ends_with(logger::lineCutMarker)) {
        v.remove_suffix(logger::lineCutMarker.size());
      }
      zs += v.size() - (v.ends_with("tail without end") ? 16 : 0);
    }
  }
  EXPECT_EQ(zs, 3000000U);
  EXPECT_EQ(pieces, 3U);
  ASSERT_GE(lines.size(), 2U);
  EXPECT_TRUE(lines[lines.size() - 2].ends_with("tail without end"));
  EXPECT_NE(lines.back().find("\"data\":\"next\""), std::string::npos);
}

}  // namespace
}  // namespace kryvane::supervisor
