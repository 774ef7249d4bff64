// Redaction, version, log and command probes on real files and programs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "platform/buildtarget.h"
#include "platform/files.h"
#include "selfcheck/command.h"
#include "selfcheck/engine.h"
#include "selfcheck/logfile.h"
#include "selfcheck/redact.h"
#include "selfcheck/render.h"
#include "selfcheck/version.h"
#include "support/tempdir.h"

namespace kryvane::selfcheck {
namespace {

TEST(Redact, Text) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Get \"https://admin:hunter2@backend.example/api?api_key=XYZ123&id=3\": refused",
       "Get \"https://admin:***@backend.example/api?api_key=***&id=3\": refused"},
      {"token=abc secret_value=def, PASSWORD=ghi;x=1", "token=*** secret_value=***, PASSWORD=***;x=1"},
      {"passwd=a&authorization=b&signature=c&user=d", "passwd=***&authorization=***&signature=***&user=d"},
      {"my-credentials.v2=\"q\" apiKey=k api-key=l", "my-credentials.v2=\"q\" apiKey=*** api-key=***"},
      {"no secrets here: key=value", "no secrets here: key=value"},
      {"ftp://user:p@ss:w0rd@host/", "ftp://user:***@host/"},
      // JSON members, headers and authentication schemes of the same names.
      {R"({"user":"bob","password":"hunter2","apiKey" : "k\"q","n":1})",
       R"({"user":"bob","password":"***","apiKey" : "***","n":1})"},
      {R"(sent {"Authorization":"Bearer eyJhbGciOi.x-y_z"})", R"(sent {"Authorization":"***"})"},
      {"Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.e30.sig", "Authorization: Bearer ***"},
      {"authorization:basic YWRtaW46czNjcmV0 from 10.0.0.1", "authorization:basic *** from 10.0.0.1"},
      {"X-Api-Key: 12ab34, Content-Type: json", "X-Api-Key: ***, Content-Type: json"},
      {"x_auth_token: \"abc\" next", "x_auth_token: \"***\" next"},
      {"retrying with bearer abc.def= after 401", "retrying with bearer *** after 401"},
      {"proxy said Basic YWRtaW46czNjcmV0 twice", "proxy said Basic *** twice"},
      {"basic setup done; Basic realm=x", "basic setup done; Basic realm=x"},
      {"content-type: text/plain, status: 500", "content-type: text/plain, status: 500"},
  };
  for (const auto& tc : cases) EXPECT_EQ(RedactText(tc.in), tc.out) << tc.in;
}

TEST(Redact, URL) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"https://backend.example:8443/api/", "https://backend.example:8443/api/"},
      {"https://backend.example/info?token=abc&x=1", "https://backend.example/info?token=***&x=1"},
      {"https://bob:pw@backend.example/", "https://bob:***@backend.example/"},
      {"https://bob@backend.example/", "https://bob@backend.example/"},
      {"http://[::1]:80/?Auth=1#frag", "http://[::1]:80/?Auth=***#frag"},
      {"not a url password=x", "not a url password=***"},
      {"https://h:bad port/?token=1", "https://h:bad port/?token=***"},
  };
  for (const auto& tc : cases) EXPECT_EQ(RedactURL(tc.in), tc.out) << tc.in;
}

TEST(Version, Parse) {
  struct Case {
    std::string in;
    bool ok;
    int major, minor, patch;
    std::string extra;
  } cases[] = {
      {"v3.13", true, 3, 13, 0, ""},
      {" 3.13.0-rc1 ", true, 3, 13, 0, "-rc1"},
      {"3.13.2+build 7", true, 3, 13, 2, "+build 7"},
      {"1.2.3 (linux)", true, 1, 2, 3, " (linux)"},
      {"3", false, 0, 0, 0, ""},
      {"3.13.0.1", false, 0, 0, 0, ""},
      {"3..1", false, 0, 0, 0, ""},
      {"3.x", false, 0, 0, 0, ""},
      {"99999999999.1", false, 0, 0, 0, ""},
      {"", false, 0, 0, 0, ""},
  };
  for (const auto& tc : cases) {
    auto v = ParseVersion(tc.in);
    ASSERT_EQ(v.ok(), tc.ok) << tc.in;
    if (!tc.ok) continue;
    EXPECT_EQ(v->Major, tc.major) << tc.in;
    EXPECT_EQ(v->Minor, tc.minor) << tc.in;
    EXPECT_EQ(v->Patch, tc.patch) << tc.in;
    EXPECT_EQ(v->Extra, tc.extra) << tc.in;
  }
  EXPECT_EQ(ParseVersion("v3").error().text(), "\"3\" is not a version");
  EXPECT_EQ(ParseVersion("3.13.0.1").error().text(), "\"3.13.0.1\" is not a version");
  EXPECT_EQ(ParseVersion("3.13.0-rc1")->Compare(*ParseVersion("3.13")), 0);
  EXPECT_LT(ParseVersion("3.12.9")->Compare(*ParseVersion("3.13.0")), 0);
  EXPECT_GT(ParseVersion("4.0")->Compare(*ParseVersion("3.99.99")), 0);
}

TEST(Version, InfoBody) {
  struct Case {
    std::string body;
    std::string version;  // or the error text
    bool ok;
  } cases[] = {
      {R"({"version":"3.13.2","name":"b"})", "3.13.2", true},
      {R"({"version":{"major":3,"minor":13,"patch":2}})", "3.13.2", true},
      {R"({"version":{"version":"3.14.0-beta","major":1,"minor":2,"patch":3}})", "3.14.0-beta", true},
      {R"({"version":"  "})", "the \"version\" field is empty", false},
      {R"({"status":"ok"})", "the response has no \"version\" field", false},
      {R"({"version":null})", "the \"version\" field is null", false},
      {R"({"version":{"major":3}})", "the \"version\" object has no version", false},
      {R"({"version":7})", "the \"version\" field is neither a string nor an object: it is a number", false},
      {R"({"version":{"major":"3","minor":1,"patch":1}})",
       "the \"version\" field is neither a string nor an object: the member \"major\" is a string, not an integer",
       false},
  };
  for (const auto& tc : cases) {
    auto v = ParseInfoVersion(tc.body);
    ASSERT_EQ(v.ok(), tc.ok) << tc.body;
    EXPECT_EQ(tc.ok ? *v : v.error().text(), tc.version) << tc.body;
  }
  for (const std::string& bad :
       std::vector<std::string>{"<html>", "", "[1,2]", "{\"version\":\"1\"} trailing", std::string(100000, '[')}) {
    auto v = ParseInfoVersion(bad);
    ASSERT_FALSE(v.ok()) << bad.substr(0, 20);
    EXPECT_EQ(v.error().text().rfind("the response is not JSON: ", 0), 0U) << v.error();
  }
}

TEST(Version, CheckMinVersion) {
  Result old = CheckMinVersion("version.backend", "backend", "3.12.9", "3.13.0");
  EXPECT_EQ(old.Status, "fail");
  EXPECT_EQ(old.Title, "backend version");
  EXPECT_EQ(old.Message, "3.12.9 is too old: this version needs 3.13.0 or later");
  EXPECT_EQ(old.Fix, "upgrade the backend to 3.13.0 or later");
  Result same = CheckMinVersion("version.backend", "backend", "v3.13.0-rc2", "3.13.0");
  EXPECT_EQ(same.Status, "ok");
  EXPECT_EQ(same.Message, "v3.13.0-rc2 (needs 3.13.0 or later)");
  Result junk = CheckMinVersion("version.backend", "backend", "latest", "3.13.0");
  EXPECT_EQ(junk.Status, "warn");
  EXPECT_EQ(junk.Message, "cannot compare: \"latest\" is not a version");
  Result bad = CheckMinVersion("version.backend", "backend", "3.13.0", "3");
  EXPECT_EQ(bad.Status, "fail");
  EXPECT_EQ(bad.Message, "this build embeds an invalid minimum \"3\"");
}

TEST(LogFile, HumanAgo) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    std::string text;
  } cases[] = {
      {milliseconds(59900), "59s"},
      {seconds(0), "0s"},
      {minutes(1), "1m"},
      {minutes(59) + seconds(59), "59m"},
      {minutes(90), "1h"},
      {hours(47) + minutes(59), "47h"},
      {hours(48), "2d"},
      {hours(24 * 3 + 5), "3d"},
  };
  for (const auto& tc : cases) EXPECT_EQ(humanAgo(tc.d), tc.text) << tc.d.count();
}

TEST(LogFile, LastMatching) {
  std::vector<std::string> lines = {"start", "  ERROR: first  ", "errors: 2",      "terror alert", "request failed",
                                    "",      "Panic!",           "token=abc fatal"};
  EXPECT_EQ(lastMatching(lines, 3), (std::vector<std::string>{"request failed", "Panic!", "token=*** fatal"}));
  EXPECT_EQ(lastMatching(lines, 10),
            (std::vector<std::string>{"ERROR: first", "errors: 2", "request failed", "Panic!", "token=*** fatal"}));
  EXPECT_TRUE(lastMatching(lines, 0).empty());
  std::string longLine = "error " + std::string(400, 'x');
  auto cut = lastMatching({longLine}, 1);
  ASSERT_EQ(cut.size(), 1U);
  EXPECT_EQ(cut[0], longLine.substr(0, 300) + "\u2026");
}

class LogFileTest : public ::testing::Test {
 protected:
  // The log with `text`, last written `age` ago.
  std::string log(const std::string& text, std::chrono::seconds age) {
    const auto p = dir_.path() / "controller.log";
    testsupport::writeFile(p, text);
    std::error_code ec;
    std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() - age, ec);
    EXPECT_FALSE(ec) << ec.message();
    return p.string();
  }
  testsupport::TempDir dir_;
};

TEST_F(LogFileTest, AgeAndErrors) {
  Result r = CheckLogFile(log("{\"msg\":\"started\"}\n", std::chrono::minutes(90)), 5);
  EXPECT_EQ(r.ID, "logs.file");
  EXPECT_EQ(r.Title, "Log " + (dir_.path() / "controller.log").string());
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Message, "last written 1h ago");
  EXPECT_TRUE(r.Details.empty());

  std::string longError = "fatal: " + std::string(200, 'y');
  r = CheckLogFile(log("a failed\nb\nc error with password=hunter2\n" + longError + "\n", std::chrono::hours(72)), 2);
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Message, "last written 3d ago; last error: " + longError.substr(0, 160) + "\u2026");
  EXPECT_EQ(r.Details, (std::vector<std::string>{"c error with password=***", longError}));
}

TEST_F(LogFileTest, OnlyTheTailOfABigLogIsRead) {
  std::string text = "old error at the start\n" + std::string(size_t{300} * 1024, 'z') + "\nrecent\n";
  Result r = CheckLogFile(log(text, std::chrono::seconds(10)), 5);
  EXPECT_TRUE(r.Details.empty());
  EXPECT_EQ(r.Message.rfind("last written ", 0), 0U);
}

TEST_F(LogFileTest, AJustRotatedLogIsReadTogetherWithItsPredecessor) {
  const std::string mark = "log rotated:";
  const std::string note = "{\"data\":\"log rotated: earlier lines are in controller.log.1\"}\n";
  std::string rotated = (dir_.path() / "controller.log.1").string();
  testsupport::writeFile(rotated, "x failed early\nfine\ny error one\nz error two\nline without end, failed");
  std::error_code ec;
  std::filesystem::last_write_time(rotated, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(3),
                                   ec);
  const std::string from = "controller.log.1 (written 3m ago): ";
  // The log holds one error line; three more come from the rotated file, newest last.
  Result r = CheckLogFile(log(note + "a\nb fatal here\nc\n", std::chrono::seconds(5)), 4, mark);
  EXPECT_EQ(r.Details, (std::vector<std::string>{from + "y error one", from + "z error two",
                                                 from + "line without end, failed", "b fatal here"}));
  EXPECT_EQ(r.Message, "last written 5s ago; last error: b fatal here");
  // Enough in the log itself: the rotated file is not needed.
  r = CheckLogFile(log(note + "a failed\nb failed\n", std::chrono::seconds(5)), 2, mark);
  EXPECT_EQ(r.Details, (std::vector<std::string>{"a failed", "b failed"}));
  // A just rotated log shows the newest errors before it, labelled.
  r = CheckLogFile(log(note, std::chrono::seconds(1)), 1, mark);
  EXPECT_EQ(r.Details, (std::vector<std::string>{from + "line without end, failed"}));
  EXPECT_EQ(r.Message, "last written 1s ago; last error: " + from + "line without end, failed");
  // The read budget is shared: a log of nearly 256 KiB leaves little of the
  // rotated file, and only whole kept lines are picked from it.
  r = CheckLogFile(log(note + std::string(256 * 1024 - 40 - note.size(), 'q') + "\n", std::chrono::seconds(1)), 5,
                   mark);
  EXPECT_EQ(r.Details, (std::vector<std::string>{from + "z error two", from + "line without end, failed"}));
  r = CheckLogFile(log(note + std::string(256 * 1024 - 12 - note.size(), 'q') + "\n", std::chrono::seconds(1)), 5,
                   mark);
  EXPECT_TRUE(r.Details.empty());
}

// A log that a start emptied (no note of a rotation) stands alone: the
// rotated file may be from any earlier run.
TEST_F(LogFileTest, TheRotatedFileOfAnEarlierRunIsNotRead) {
  std::string rotated = (dir_.path() / "controller.log.1").string();
  testsupport::writeFile(rotated, "fatal: disk failed\n");
  std::error_code ec;
  std::filesystem::last_write_time(rotated, std::filesystem::file_time_type::clock::now() - std::chrono::hours(720),
                                   ec);
  const std::pair<std::string, std::string> cases[] = {
      {"", "log rotated:"},                                      // emptied at a start
      {"{\"data\":\"starting\"}\n", "log rotated:"},             // a start's first line
      {"a\nlog rotated: in the second line\n", "log rotated:"},  // the note counts only first
      {"{\"data\":\"log rotated: earlier lines\"}\n", ""},       // the caller knows no note
  };
  for (const auto& [text, mark] : cases) {
    Result r = CheckLogFile(log(text, std::chrono::seconds(1)), 5, mark);
    EXPECT_TRUE(r.Details.empty()) << text;
    EXPECT_EQ(r.Message, "last written 1s ago") << text;
  }
}

TEST_F(LogFileTest, UnreadableLogsAreSkipped) {
  Result missing = CheckLogFile((dir_.path() / "none.log").string(), 5);
  EXPECT_EQ(missing.Status, "skip");
  EXPECT_EQ(missing.Message, "does not exist yet");
  Result dir = CheckLogFile(dir_.path().string(), 5);
  EXPECT_EQ(dir.Status, "skip");
  EXPECT_EQ(dir.Message, "read " + dir_.path().string() + ": is a directory");
}

TEST(Command, OutputAndKind) {
  EXPECT_EQ((Command{"a\n", "", 0, {}}).Output(), "a");
  EXPECT_EQ((Command{" a \n", "\tb\n", 1, {}}).Output(), "a\nb");
  EXPECT_EQ((Command{"", "b\n", 1, {}}).Output(), "b");
  EXPECT_EQ(Kind{1}.String(), "a file");
  EXPECT_EQ(KindDir.String(), "a directory");
  EXPECT_EQ(KindSocket.String(), "a socket");
  EXPECT_EQ(Kind{7}.String(), "anything");
  EXPECT_EQ(KindAny.String(), "anything");
}

TEST(Runner, RunsWithTheFixedEnvironment) {
  if (platform::builtForWindows) {
    GTEST_SKIP() << "runs env and sh, Linux programs: Wine reports no exit status for them";
  }
  const Runner& r = DefaultRunner();
  Command env = r.Run(Context::background(), "", "env", {});
  ASSERT_FALSE(env.Err) << env.Err;
  EXPECT_EQ(env.Output(), "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\nLANG=C\nLC_ALL=C");
  Command both = r.Run(Context::background(), CurrentUser(), "sh", {"-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(both.Stdout, "out\n");
  EXPECT_EQ(both.Stderr, "err\n");
  EXPECT_EQ(both.ExitCode, 3);
  EXPECT_EQ(both.Err.text(), "exit status 3");
  EXPECT_FALSE(both.NotFound());
  Command abs = r.Run(Context::background(), "", "/bin/sh", {"-c", "exit 0"});
  EXPECT_EQ(abs.ExitCode, 0);
  EXPECT_FALSE(abs.Err);
}

TEST(Runner, MissingProgramsAndOtherUsers) {
  Command missing = DefaultRunner().Run(Context::background(), "", "kryvane-no-such-tool", {});
  EXPECT_TRUE(missing.NotFound());
  EXPECT_EQ(missing.ExitCode, -1);
  EXPECT_EQ(missing.Err.text(), "exec: \"kryvane-no-such-tool\": executable file not found in $PATH");
  Command other = DefaultRunner().Run(Context::background(), "kryvane-someone-else", "true", {});
  EXPECT_EQ(other.ExitCode, -1);
  EXPECT_EQ(other.Err.text(), "running a check as another user is not supported on this OS");
}

TEST(Runner, AnEndedContextStopsTheProgramAndALeftoverChildCannotHoldTheRun) {
  if (platform::builtForWindows) {
    GTEST_SKIP() << "runs env and sh, Linux programs: Wine reports no exit status for them";
  }
  auto ctx = withTimeout(Context::background(), std::chrono::milliseconds(200));
  auto start = Clock::now();
  Command c = DefaultRunner().Run(ctx.ctx, "", "sh", {"-c", "echo begun; sleep 30 & sleep 30"});
  auto took = Clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(c.ExitCode, -1);
  EXPECT_TRUE(c.Err.is(errDeadlineExceeded())) << c.Err;
  EXPECT_EQ(c.Stdout, "begun\n");
}

TEST(Redaction, NothingSecretReachesARenderedReport) {
  Report rep;
  rep.Component = "c";
  rep.add(Fail("network.backend", "Backend", "{}", RedactText("Get \"https://svc:Sup3rS3cret@b/x?token=T0K3N\"")));
  rep.add(Warn("network.repo", "Repo", "{}", RedactURL("http://r/?apiKey=K3Y&x=1")));
  rep.add(OK("logs.file", "Log", "x").WithDetails(lastMatching({"error: auth=B34R3R rejected"}, 1)));
  for (const std::string& out : {textForm(rep, false, true), jsonForm(rep)}) {
    for (const char* secret : {"Sup3rS3cret", "T0K3N", "K3Y", "B34R3R"}) {
      EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in\n" << out;
    }
  }
}

}  // namespace
}  // namespace kryvane::selfcheck
