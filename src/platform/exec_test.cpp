// Programs run with separate outputs and an environment of their own, with
// the tests' own child program so that the cases run on every system.
#include "platform/exec.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/buildtarget.h"
#include "platform/process.h"
#include "support/scopedenv.h"
#include "support/tempdir.h"

namespace kryvane::platform {
namespace {

using namespace std::chrono_literals;

// The child's path comes from a build-time macro; its first argument selects what it does.
const std::string kChild = KRYVANE_PLATFORM_CHILD;

// Unless a case passes its own list, the child gets an empty environment.
ProgramOutput run(const Context& ctx, const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  return runProgram(ctx, kChild, args, env, 2s);
}

TEST(RunProgram, OutputsStayApart) {
  auto r = run(Context::background(), {"streams"});
  EXPECT_FALSE(r.error) << r.error;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "out\nout2\n");
  EXPECT_EQ(r.err, "err\n");
}

// The first run sets a variable in this process and expects the child not to see it, which proves
// that the given list replaces the environment and is not added to it. The second value holds a
// blank to show that entries arrive unsplit.
TEST(RunProgram, ExactlyTheGivenEnvironment) {
  testsupport::ScopedEnv inherited("KRYVANE_INHERITED", "yes");
  auto mine = run(Context::background(), {"env", "KRYVANE_INHERITED"}, {"KRYVANE_GIVEN=1"});
  auto given = run(Context::background(), {"env", "KRYVANE_GIVEN"}, {"KRYVANE_GIVEN=a b"});
  EXPECT_EQ(mine.out, "<unset>\n");
  EXPECT_EQ(given.out, "a b\n");
}

TEST(RunProgram, FailureStatusAndStartFailure) {
  auto r = run(Context::background(), {"exit", "3"});
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.error.text(), "exit status 3");
  // The payload is what separates a program that ran and failed from one that never started: the
  // missing program below has an error too, but no ExitStatus.
  ASSERT_NE(r.error.as<ExitStatus>(), nullptr);

  auto missing = runProgram(Context::background(), kChild + "-missing", {}, {}, 2s);
  EXPECT_EQ(missing.exitCode, -1);
  EXPECT_TRUE(missing.error);
  EXPECT_EQ(missing.error.as<ExitStatus>(), nullptr) << missing.error;
}

// The child would sleep for 60 (its own argument) while another thread cancels after 100 ms, so
// the run can end early only through the context. The error must then be the context's stop, with
// -1 as the exit code because no exit status was reached.
TEST(RunProgram, EndedContextKillsTheProgram) {
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto r = run(ctx, {"sleep", "60"});
  t.join();
  EXPECT_TRUE(r.error.isStop()) << r.error;
  EXPECT_EQ(r.exitCode, -1);
}

// A program planted in the current folder, reached through an empty or a
// relative PATH entry, is never found, nor run; the one in an absolute
// PATH folder is.
class LookPath : public ::testing::Test {
 protected:
  // Builds one folder meant to be found and two decoys of the same file name, in "here" and
  // "here/rel". Making "here" the current folder is what lets the entries "." and "rel" reach the
  // decoys.
  void SetUp() override {
    namespace fs = std::filesystem;
    savedDir_ = fs::current_path();
    fs::create_directories(dir_.path() / "good");
    fs::create_directories(dir_.path() / "here" / "rel");
    plant(dir_.path() / "good" / programName());
    plant(dir_.path() / "here" / programName());
    plant(dir_.path() / "here" / "rel" / programName());
    fs::current_path(dir_.path() / "here");
  }
  // Leaves the temporary folder before dir_ is destroyed, since Windows refuses to remove a folder
  // that is some process's current one.
  void TearDown() override { std::filesystem::current_path(savedDir_); }
  static std::string programName() { return builtForWindows ? "kryvane-tool.exe" : "kryvane-tool"; }
  static void plant(const std::filesystem::path& p) {
    std::ofstream(p) << "#!/bin/sh\necho planted\n";
    // The owner's execute bit is needed where lookPath checks for it; without it even the file in
    // "good" would be passed over.
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }
  static std::string list(std::initializer_list<std::string> entries) {
    std::string out;
    for (const std::string& e : entries) {
      if (!out.empty()) out += pathListSeparator;
      out += e;
    }
    return out;
  }

  testsupport::TempDir dir_;
  testsupport::ScopedEnv path_;  // PATH as the cases set it
  std::filesystem::path savedDir_;
};

TEST_F(LookPath, OnlyAbsoluteEntriesAreSearched) {
  const std::string good = (dir_.path() / "good").string();
  struct Case {
    std::string path;
    bool found;
  };
  const Case cases[] = {
      {list({"", good}), true},          // the empty entry is skipped, the absolute one found
      {list({"rel", ".", good}), true},  // relative entries too
      {list({"", "rel", "."}), false},   // the planted ones only: nothing
      {"", false},
  };
  for (const Case& c : cases) {
    path_.set("PATH", c.path);
    auto r = lookPath("kryvane-tool");
    if (c.found) {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error();
      // Compared as paths rather than strings, so the expected value can be built from the same
      // pieces as the planted file.
      EXPECT_EQ(std::filesystem::path(*r), dir_.path() / "good" / programName()) << c.path;
    } else {
      // The error is read only after ok() is known to be false, and the value only when it is
      // true.
      EXPECT_TRUE(!r.ok() && r.error().is(errProgramNotFound())) << c.path << ": " << (r.ok() ? *r : "");
    }
  }
}

TEST_F(LookPath, AProcessByBareNameNeverStartsThePlantedOne) {
  path_.set("PATH", list({"", "rel", "."}));
  ProcessSpec spec;
  spec.program = "kryvane-tool";
  Process p(std::move(spec));
  Error e = p.start();
  EXPECT_TRUE(e) << "the planted program started";
  // The exact error class is required on Windows alone; elsewhere any start failure will do.
  EXPECT_TRUE(!builtForWindows || e.is(errProgramNotFound())) << e;
  EXPECT_FALSE(p.started());
}

}  // namespace
}  // namespace kryvane::platform
