/*
 * Tests the engine through its public functions, with small lambdas standing in for real checks.
 * The engine tests look at order, completed fields, exit codes, deadlines and crashes in the
 * returned report, without printing anything. The Result tests cover the constructors and the
 * copying modifiers, and the Execute tests send the report to real devices to see both a written
 * and a failed report. Expected values are spelled out, except where the wording comes from the
 * system.
 */
#include "selfcheck/engine.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "platform/buildtarget.h"
#include "platform/files.h"

namespace kryvane::selfcheck {
namespace {

// Builds a check that returns prepared results. The lambda holds its own copy of them, so the
// caller's vector may go away, and the category stays empty for Run to derive from the ID.
Check check(std::string id, const std::vector<Result>& results, std::string title = "") {
  return Check{std::move(id), "", std::move(title), [results](const Context&) { return results; }};
}

// Joins ID and category, so one comparison covers the order of the results and the category each
// one got.
std::vector<std::string> ids(const Report& r) {
  std::vector<std::string> out;
  for (const auto& c : r.Checks) out.push_back(c.ID + "/" + c.Category);
  return out;
}

TEST(Engine, ChecksRunInCategoryOrderAndKeepTheCallersOrderWithinOne) {
  std::vector<std::string> ran;
  auto recording = [&ran](const std::string& id) {
    // `id` is captured by copy because the check outlives this call; `ran` is captured by
    // reference so that all the checks append to the same list.
    return Check{id, "", "", [&ran, id](const Context&) {
                   ran.push_back(id);
                   return std::vector<Result>{OK(id, "t", "m")};
                 }};
  };
  std::vector<Check> checks = {recording("system.a"), recording("config.b"), recording("network.c"),
                               recording("config.a"), recording("custom.x")};
  auto before = checks;
  Report r = selfcheck::Run(Context::background(), {}, checks, {});
  // "config.b" stays ahead of "config.a": the sort goes by category alone and keeps the caller's
  // order within it. An alphabetical sort would swap them.
  EXPECT_EQ(ran, (std::vector<std::string>{"config.b", "config.a", "network.c", "system.a", "custom.x"}));
  EXPECT_EQ(checks.size(), before.size());
  EXPECT_EQ(checks[0].Category, "");  // the caller's list is not changed
  EXPECT_EQ(ids(r), (std::vector<std::string>{"config.b/config", "config.a/config", "network.c/network",
                                              "system.a/system", "custom.x/custom"}));
}

// Covers three degrees of completion from one check: an empty result takes ID, title and category
// from the check, one with its own ID takes the title, and one with ID and title keeps both.
TEST(Engine, ResultsAreCompletedAndMovedToTheirCategory) {
  Report r = selfcheck::Run(
      Context::background(), {},
      {check("system.service", {Result{}, OK("system.service-start", "", "started"), Warn("logs.tail", "Log", "old")},
             "Service"),
       check("config.file", {OK("", "", "fine")}, "Config")},
      {});
  ASSERT_EQ(r.Checks.size(), 4U);
  // The config check was passed second but its category ranks first, so its finding leads the
  // report.
  EXPECT_EQ(r.Checks[0].ID, "config.file");
  EXPECT_EQ(r.Checks[0].Title, "Config");
  EXPECT_EQ(r.Checks[0].Category, "config");
  EXPECT_EQ(r.Checks[1].ID, "system.service");
  EXPECT_EQ(r.Checks[1].Title, "Service");
  EXPECT_EQ(r.Checks[1].Category, "system");
  EXPECT_EQ(r.Checks[2].ID, "system.service-start");
  EXPECT_EQ(r.Checks[2].Title, "Service");
  EXPECT_EQ(r.Checks[2].Category, "system");
  // Returned by the system check, yet its category comes from its own ID, which puts it behind
  // both system findings.
  EXPECT_EQ(r.Checks[3].ID, "logs.tail");
  EXPECT_EQ(r.Checks[3].Category, "logs");
}

TEST(Engine, ExplicitCheckCategoryGoesToItsOwnResultsOnly) {
  // The category "network" is set by hand and differs from the "odd" that the ID would give, so
  // the two sources can be told apart below.
  Check c{"odd.one", "network", "Odd", [](const Context&) {
            return std::vector<Result>{OK("", "", "a"), OK("odd.other", "", "b")};
          }};
  Report r = selfcheck::Run(Context::background(), {}, {c}, {});
  ASSERT_EQ(r.Checks.size(), 2U);
  // The first result had no ID and counts as the check's own, so it takes the explicit category.
  // The second has its own ID, "odd.other", and gets "odd" from that.
  EXPECT_EQ(r.Checks[0].Category, "network");
  EXPECT_EQ(r.Checks[1].Category, "odd");
}

TEST(Engine, ExitCodeFollowsTheWorstCountedStatus) {
  // The code is 0 for nothing, ok or skip, 1 once there is a warning and 2 once there is a
  // failure. An unknown status doesn't raise it.
  struct Case {
    std::vector<std::string> statuses;
    int exit;
  } cases[] = {
      {{}, 0},       {{"ok", "skip"}, 0}, {{"skip"}, 0}, {{"warn", "skip"}, 1}, {{"ok", "warn", "fail"}, 2},
      {{"fail"}, 2}, {{"bogus"}, 0},
  };
  for (const auto& tc : cases) {
    std::vector<Result> rs;
    for (const auto& s : tc.statuses) rs.push_back(newResult(s, "config.x", "t", "m"));
    Report r = selfcheck::Run(Context::background(), {}, {check("config.x", rs)}, {});
    EXPECT_EQ(r.ExitCode, tc.exit) << ::testing::PrintToString(tc.statuses);
    // An unknown status is still listed among the results, though the sum below leaves it out: for
    // "bogus" one result is listed and the counters add up to 1 - 1 = 0.
    EXPECT_EQ(r.Checks.size(), tc.statuses.size());
    EXPECT_EQ(r.Summary.OK + r.Summary.Warn + r.Summary.Fail + r.Summary.Skip,
              static_cast<int64_t>(tc.statuses.size()) - (tc.statuses == std::vector<std::string>{"bogus"} ? 1 : 0));
  }
}

TEST(Engine, EmptyRunHasMetaAndNoResults) {
  Meta m{"kryvane-vm-svc", "1.2.3", "/etc/x.toml", "root"};
  // Cut to whole seconds like StartedAt. Otherwise a run begun at 10.7 s would be stamped 10 s and
  // seem to start before this moment.
  auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  Report r = selfcheck::Run(Context::background(), m, {}, {});
  EXPECT_EQ(r.Schema, "kryvane-selfcheck/v1");
  EXPECT_EQ(r.Component, "kryvane-vm-svc");
  EXPECT_EQ(r.Version, "1.2.3");
  EXPECT_EQ(r.ConfigFile, "/etc/x.toml");
  EXPECT_EQ(r.User, "root");
  EXPECT_FALSE(r.Host.empty());
  EXPECT_GE(r.StartedAt, before);
  // Flooring changes nothing when the time has no fraction of a second, which is what this shows.
  EXPECT_EQ(r.StartedAt, std::chrono::floor<std::chrono::seconds>(r.StartedAt));
  EXPECT_TRUE(r.Checks.empty());
  EXPECT_EQ(r.Summary, Summary{});
  EXPECT_EQ(r.ExitCode, 0);
}

TEST(Engine, EachCheckGetsItsOwnDeadline) {
  struct Case {
    // The last two cases, zero and minus one second, must both fall back to the default of five
    // seconds.
    std::chrono::nanoseconds given;
    std::chrono::milliseconds expect;
  } cases[] = {{std::chrono::milliseconds(300), std::chrono::milliseconds(300)},
               {std::chrono::nanoseconds(0), std::chrono::milliseconds(5000)},
               {std::chrono::seconds(-1), std::chrono::milliseconds(5000)}};
  for (const auto& tc : cases) {
    std::vector<std::chrono::milliseconds> left;
    auto probe = [&left](const Context& ctx) {
      // Measures the time left as the check sees it on entry. Without a deadline it records -1 ms,
      // which fails the lower bound below in each case.
      auto d = ctx.deadline();
      left.push_back(d ? std::chrono::duration_cast<std::chrono::milliseconds>(*d - Clock::now())
                       : std::chrono::milliseconds(-1));
      return std::vector<Result>{};
    };
    Options o;
    o.Timeout = tc.given;
    Report r =
        selfcheck::Run(Context::background(), {}, {Check{"a.one", "", "", probe}, Check{"a.two", "", "", probe}}, o);
    // Two checks are needed: with one deadline for the whole run, the second could not be told
    // from a leftover of the first.
    ASSERT_EQ(left.size(), 2U);
    for (auto l : left) {
      // The time left can't exceed the timeout and may fall short of it by less than 250 ms, which
      // allows for a slow machine: for 300 ms the range is above 50 and up to 300.
      EXPECT_LE(l, tc.expect);
      EXPECT_GT(l, tc.expect - std::chrono::milliseconds(250));
    }
    EXPECT_TRUE(r.Checks.empty());  // a check may return nothing
  }
}

TEST(Engine, DeadlineEndsTheChecksContextAndTheNextCheckStartsFresh) {
  std::vector<std::string> seen;
  auto waiter = [&seen](const Context& ctx) {
    // Waits far longer than the 100 ms timeout set below, so a context that never ends is recorded
    // as "not ended" instead of hanging the test.
    bool ended = ctx.wait(std::chrono::seconds(10));
    seen.push_back(ended ? ctx.err().text() : "not ended");
    return std::vector<Result>{};
  };
  Options o;
  o.Timeout = std::chrono::milliseconds(100);
  (void)selfcheck::Run(Context::background(), {}, {Check{"a.one", "", "", waiter}, Check{"a.two", "", "", waiter}}, o);
  ASSERT_EQ(seen.size(), 2U);
  // Both checks must report the deadline as the reason, which also shows that the second one was
  // still run after the first had used up its time.
  EXPECT_EQ(seen[0], errDeadlineExceeded().text());
  EXPECT_EQ(seen[1], errDeadlineExceeded().text());
}

// Throws from the bottom of a short recursion, so the exception crosses several frames before
// runOne catches it. Being noreturn, it lets the calling lambda end without a return value.
[[noreturn]] void failDeepInside(int depth) {
  if (depth == 0) throw std::runtime_error("index 7 out of range");
  failDeepInside(depth - 1);
}

TEST(Engine, ACrashingCheckBecomesOneFailAndTheRunGoesOn) {
  bool nextRan = false;
  std::vector<Check> checks = {
      Check{"config.crash", "", "Crashing check",
            [](const Context&) -> std::vector<Result> {
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
              failDeepInside(3);
            }},
      Check{"config.after", "", "After",
            [&nextRan](const Context&) {
              nextRan = true;
              return std::vector<Result>{OK("", "", "fine")};
            }},
      Check{"config.odd", "", "Odd throw", [](const Context&) -> std::vector<Result> { throw 42; }},
  };
  Report r = selfcheck::Run(Context::background(), {}, checks, {});
  // Each of the three checks gives one finding. All are in the config category, so the indexes
  // below follow the order of the list above.
  ASSERT_EQ(r.Checks.size(), 3U);
  const Result& crash = r.Checks[0];
  EXPECT_EQ(crash.ID, "config.crash");
  EXPECT_EQ(crash.Title, "Crashing check");
  EXPECT_EQ(crash.Category, "config");
  EXPECT_EQ(crash.Status, "fail");
  // The text after the colon is the exception's what().
  EXPECT_EQ(crash.Message, "the check itself crashed: index 7 out of range");
  ASSERT_EQ(crash.Details.size(), 1U);
  EXPECT_NE(crash.Details[0].find("std::runtime_error"), std::string::npos) << crash.Details[0];
  // A line feed before "#1" means that another frame stands above it, so the trace has at least
  // two.
  EXPECT_NE(crash.Details[0].find("\n#1 "), std::string::npos) << crash.Details[0];
  // Linux names the functions; a Windows build carries no symbols the
  // program can read, so its frames name the module and an offset in it.
  const char* frame = platform::builtForWindows ? "(selfcheck_test.exe)" : "runOne";
  EXPECT_NE(crash.Details[0].find(frame), std::string::npos) << crash.Details[0];
  EXPECT_TRUE(nextRan);
  EXPECT_EQ(r.Checks[1].Status, "ok");
  // An int carries no text, so the message names its type instead.
  EXPECT_EQ(r.Checks[2].Message, "the check itself crashed: exception of type int");
  // One check succeeded and two crashed; a crash counts as an ordinary failure, hence 2.
  EXPECT_EQ(r.ExitCode, 2);
}

TEST(Result, ConstructorsAndCopies) {
  // With no arguments to fill in, the text comes through unchanged, percent sign included.
  EXPECT_EQ(OK("a.b", "T", "100% done").Message, "100% done");
  EXPECT_EQ(Warn("a.b", "T", "{} of {}", 3, "x").Message, "3 of x");
  EXPECT_EQ(Skip("a.b", "T", "m").Status, "skip");
  EXPECT_EQ(Fail("a.b", "T", "m").Category, "");
  // The modifiers return a changed copy and leave the object they are called on alone; the checks
  // on `base` further down rely on that.
  Result base = Fail("a.b", "T", "m").WithDetails("one");
  Result copy = base.WithDetails("two", "three");
  EXPECT_EQ(base.Details, std::vector<std::string>{"one"});
  // New details are appended to those already there, in argument order.
  EXPECT_EQ(copy.Details, (std::vector<std::string>{"one", "two", "three"}));
  Result at = base.At("/f", 12, "k");
  EXPECT_EQ(at.File, "/f");
  EXPECT_EQ(at.Line, 12);
  EXPECT_EQ(at.Key, "k");
  EXPECT_TRUE(base.File.empty());
  EXPECT_EQ(base.WithFix("remove {} from {}", "a", "b").Fix, "remove a from b");
  EXPECT_EQ(base.WithFix("100%").Fix, "100%");
  EXPECT_EQ(categoryFromID("network.backend"), "network");
  // An ID without a dot is its own category.
  EXPECT_EQ(categoryFromID("plain"), "plain");
  // A lower rank sorts earlier.
  EXPECT_EQ(categoryRank("config"), 0U);
  EXPECT_EQ(categoryRank("selinux"), 5U);
  EXPECT_EQ(categoryRank("other"), 7U);
}

TEST(Execute, WritesTheReportAndReturnsItsExitCode) {
  // The null device swallows the output, so this test looks at the exit code alone.
  const std::string null = platform::builtForWindows ? "NUL" : "/dev/null";
  auto file = platform::openFileWriter(null, platform::OpenMode::Append);
  ASSERT_TRUE(file.ok());
  auto errs = platform::openFileWriter(null, platform::OpenMode::Append);
  Options o;
  o.JSON = true;
  // The single warning gives 1, which Execute passes on once the report is written.
  EXPECT_EQ(Execute(Context::background(), {}, {check("config.x", {Warn("", "", "w")})}, o, **file, **errs), 1);
}

TEST(Execute, AFailedWriteGivesThreeAndSaysWhy) {
  // On Linux each write to this device fails as if the disk were full, which makes the failure
  // repeatable.
  auto full = platform::openFileWriter("/dev/full", platform::OpenMode::Append);
  if (!full.ok() && platform::builtForWindows) {
    GTEST_SKIP() << "Windows has no device that fails every write (Wine passes /dev/full through)";
  }
  ASSERT_TRUE(full.ok()) << full.error();
  // The report's failure is told in the writer's own words, which are the
  // system's: "Disk full." or "There is not enough space on the disk." on
  // Windows.
  const Error direct = (*full)->write("x");
  ASSERT_TRUE(direct);
  if (!platform::builtForWindows) {
    EXPECT_EQ(direct.text(), "write: No space left on device");
  }
  // Built from the error of a direct write, so the expected line follows the system's wording.
  const std::string line = "writing the report: " + direct.text() + "\n";
  std::string errPath = ::testing::TempDir() + "/selfcheck-execute-errors.txt";
  {
    // Lives in a block of its own so that the writer is destroyed before the file is read back.
    auto errs = platform::openFileWriter(errPath, platform::OpenMode::Truncate);
    ASSERT_TRUE(errs.ok());
    // Text and JSON take different writers, and each must report the failure. Each pass adds one
    // line to the error file, so it ends up holding the line twice.
    for (bool json : {false, true}) {
      Options o;
      o.JSON = json;
      // The failed finding alone would give 2; getting 3 shows that the write error takes
      // precedence.
      EXPECT_EQ(Execute(Context::background(), {}, {check("config.x", {Fail("", "", "f")})}, o, **full, **errs), 3);
    }
  }
  auto text = platform::readFile(errPath);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, line + line);
}

// CurrentUser hides a failed lookup behind an empty string, so a non-empty name means that the
// lookup worked.
TEST(CurrentUser, NamesTheAccount) { EXPECT_FALSE(CurrentUser().empty()); }

}  // namespace
}  // namespace kryvane::selfcheck
