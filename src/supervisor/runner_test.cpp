#include "supervisor/runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "imageconfig/records.h"
#include "logger/logger.h"
#include "support/capture.h"
#include "support/tempdir.h"
#include "trust/vmkeys.h"
#include "platform/buildtarget.h"
#include "platform/environ.h"

namespace kryvane::supervisor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using LogCapture = testsupport::CaptureWriter;

class RunnerFixture : public ::testing::Test {
 protected:
  void SetUp() override { logger::instance().AddOutput(log_, logger::LogLevel::Trace, 0); }
  void TearDown() override { logger::instance().Close(); }

  // The log so far (waits for the writer).
  std::string logText() {
    logger::instance().Close();
    logger::instance().AddOutput(log_, logger::LogLevel::Trace, 0);
    return log_->text();
  }

  // An executable shell script `name` in the test directory.
  std::string script(const std::string& name, const std::string& body) {
    std::string path = dir_.file(name);
    testsupport::writeFile(path, "#!/bin/bash\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  static std::shared_ptr<platform::Process> process(const std::string& program,
                                                    std::vector<std::string> args = {}) {
    platform::ProcessSpec s;
    s.program = program;
    s.args = std::move(args);
    return std::make_shared<platform::Process>(std::move(s));
  }

  std::string file(const std::string& name) { return dir_.file(name); }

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
  std::shared_ptr<LogCapture> log_ = std::make_shared<LogCapture>();
  std::jthread stopper_;
};

// The controllers of these cases are bash scripts (and sh).
class RunnerTest : public RunnerFixture {
 protected:
  void SetUp() override {
    if (platform::builtForWindows) {
      GTEST_SKIP() << "the controllers are bash scripts: Wine starts Linux programs but reports no exit status for "
                      "them (the stand-in cases run)";
    }
    RunnerFixture::SetUp();
  }
};

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(RunnerTest, ExitCodesAreClassified) {
  struct Case {
    std::string body;
    execResult result;
    std::string err;
  } cases[] = {
      {"exit 0", execResult::execResultClean, "<nil>"},
      {"exit 1", execResult::execResultFailed, "VM controller exited with non-zero exit code: exit status 1"},
      {"exit 67", execResult::execResultTransient, "VM controller exited with non-zero exit code: exit status 67"},
      {"kill -KILL $$", execResult::execResultFailed,
       "VM controller exited with non-zero exit code: signal: Killed"},
  };
  for (const auto& c : cases) {
    auto out = runController(Context::background(), process(script("c", c.body)), "{}");
    EXPECT_EQ(out.result, c.result) << c.body;
    EXPECT_EQ(out.err.text(), c.err) << c.body;
  }
  EXPECT_NE(logText().find("executing vm controller"), std::string::npos);
}

TEST_F(RunnerTest, MissingExecutableFailsToStart) {
  auto out = runController(Context::background(), process(file("nope")), "{}");
  EXPECT_EQ(out.result, execResult::execResultFailed);
  EXPECT_EQ(out.err.text(), "VM Controller failed to start: exec: \"" + file("nope") +
                                "\": no such file or directory");
}

TEST_F(RunnerTest, TransientTestFollowsTheExitStatusOnly) {
  platform::Process p(platform::ProcessSpec{"sh", {"-c", "exit 67"}, "", std::nullopt, nullptr, nullptr});
  ASSERT_FALSE(p.start());
  Error exit67 = p.wait();
  platform::Process q(platform::ProcessSpec{"sh", {"-c", "exit 66"}, "", std::nullopt, nullptr, nullptr});
  ASSERT_FALSE(q.start());
  Error exit66 = q.wait();
  EXPECT_TRUE(isTransientExecErr(exit67));
  EXPECT_TRUE(isTransientExecErr(exit67.wrap("context")));
  EXPECT_FALSE(isTransientExecErr(exit66));
  EXPECT_FALSE(isTransientExecErr(Error("exit status 67")));  // text alone is no process state
  EXPECT_FALSE(isTransientExecErr(Error()));
}

TEST_F(RunnerTest, ConfigIsWrittenAndTheInputStaysOpen) {
  // Reads exactly the document, then proves the input is still open: a read
  // with a time limit times out instead of seeing the end.
  std::string c = script("c", "head -c 11 > " + file("got") +
                                  "; if read -t 0.3 x; then echo data; elif [ $? -gt 128 ]; then echo open; "
                                  "else echo eof; fi > " + file("state"));
  auto out = runController(Context::background(), process(c), R"({"uuid":"u"})");
  EXPECT_EQ(out.result, execResult::execResultClean) << out.err;
  EXPECT_EQ(readAll(file("got")), R"({"uuid":"u")");
  EXPECT_EQ(readAll(file("state")), "open\n");
}

TEST_F(RunnerTest, EmptyConfigWritesNothingAndLeavesTheInputOpen) {
  std::string c = script("c", "if read -t 0.3 x; then echo data; elif [ $? -gt 128 ]; then echo open; "
                              "else echo eof; fi > " + file("state"));
  auto out = runController(Context::background(), process(c, {"--version"}), "");
  EXPECT_EQ(out.result, execResult::execResultClean) << out.err;
  EXPECT_EQ(readAll(file("state")), "open\n");
}

TEST_F(RunnerTest, LibDirectoryBesideTheExecutableSetsTheLibraryPath) {
  platform::setEnv("LD_LIBRARY_PATH", "/inherited");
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
    std::string exe = script(c.sub + "/controller", "printf %s \"$LD_LIBRARY_PATH\" > " + file(c.sub + ".env"));
    auto out = runController(Context::background(), process(exe), "");
    EXPECT_EQ(out.result, execResult::execResultClean) << out.err;
    std::string want = c.libDir ? (dir / "lib").string() : c.want;
    EXPECT_EQ(readAll(file(c.sub + ".env")), want) << c.sub;
  }
  platform::unsetEnv("LD_LIBRARY_PATH");
}

TEST_F(RunnerTest, StopClosesTheInputAndAWellBehavedControllerEnds) {
  std::string c = script("c", "cat > /dev/null; echo eof > " + file("state") + "; exit 5");
  auto [ctx, cancel] = withCancel(Context::background());
  cancelAfter(cancel, 100ms);
  auto start = Clock::now();
  auto out = runController(ctx, process(c), "{}", 10s);
  EXPECT_EQ(out.result, execResult::execResultKilled);
  EXPECT_FALSE(out.err) << "the exit code is not looked at";
  EXPECT_LT(Clock::now() - start, 5s) << "ended within the grace period";
  EXPECT_EQ(readAll(file("state")), "eof\n");
  std::string log = logText();
  EXPECT_NE(log.find("stopping vm controller due to external signal"), std::string::npos);
  EXPECT_EQ(log.find("killing"), std::string::npos);
}

TEST_F(RunnerTest, ControllerIgnoringTheClosedInputIsKilledAfterTheGracePeriod) {
  std::string c = script("c", "cat > /dev/null; echo $$ > " + file("pid") + "; exec sleep 30");
  auto p = process(c);
  auto [ctx, cancel] = withCancel(Context::background());
  cancelAfter(cancel, 50ms);
  auto start = Clock::now();
  auto out = runController(ctx, p, "{}", 300ms);
  EXPECT_EQ(out.result, execResult::execResultKilled);
  EXPECT_FALSE(out.err);
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_TRUE(p->kill()) << "the process is gone";
  EXPECT_NE(logText().find("vm controller did not stop gracefully in 300ms, killing"), std::string::npos);
}

TEST_F(RunnerTest, StopEndsAConfigWriteThatTheControllerNeverReads) {
  // The controller never reads: 8 MiB cannot fit in the pipe.
  std::string c = script("c", "exec sleep 30");
  auto [ctx, cancel] = withCancel(Context::background());
  cancelAfter(cancel, 100ms);
  auto start = Clock::now();
  auto out = runController(ctx, process(c), std::string(8U << 20U, ' '), 200ms);
  EXPECT_EQ(out.result, execResult::execResultKilled);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(logText().find("failed to pass config"), std::string::npos) << "a stop is not a write failure";
}

TEST_F(RunnerTest, AnEarlyExitDuringTheWriteIsLoggedAndClassified) {
  std::string c = script("c", "exit 1");
  auto out = runController(Context::background(), process(c), std::string(8U << 20U, ' '));
  EXPECT_EQ(out.result, execResult::execResultFailed);
  EXPECT_NE(logText().find("runcontroller: failed to pass config to vmc with error"), std::string::npos);
}

TEST_F(RunnerTest, KillFromAnotherThreadIsAFailedRun) {
  std::string c = script("c", "exec sleep 30");
  auto p = process(c);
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
  EXPECT_EQ(out.err.text(), "VM controller exited with non-zero exit code: signal: Killed");
}

TEST_F(RunnerTest, AlreadyStoppedContextStartsNothing) {
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  auto p = process(script("c", "touch " + file("ran")));
  auto out = runController(ctx, p, "{}");
  EXPECT_EQ(out.result, execResult::execResultKilled);
  EXPECT_FALSE(p->started());
  EXPECT_FALSE(fs::exists(file("ran")));
}

// The controller stand-in, fed a real ControllerConfig with a real VM key.
class StandinTest : public RunnerFixture {
 protected:
  void configure(const nlohmann::json& settings) {
    testsupport::writeFile(file("standin.json"), settings.dump());
    platform::setEnv("KRYVANE_STANDIN_CONFIG", file("standin.json"));
  }
  void TearDown() override {
    platform::unsetEnv("KRYVANE_STANDIN_CONFIG");
    RunnerTest::TearDown();
  }
  std::vector<nlohmann::json> events() {
    std::vector<nlohmann::json> out;
    std::ifstream in(file("state/events.jsonl"));
    for (std::string line; std::getline(in, line);) {
      out.push_back(nlohmann::json::parse(line));
    }
    return out;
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
  EXPECT_EQ(runController(Context::background(), process(KRYVANE_STANDIN), config).result,
            execResult::execResultClean);
  auto bad = runController(Context::background(), process(KRYVANE_STANDIN), controllerConfig(false));
  EXPECT_EQ(bad.err.text(), "VM controller exited with non-zero exit code: exit status 3");
}

}  // namespace
}  // namespace kryvane::supervisor
