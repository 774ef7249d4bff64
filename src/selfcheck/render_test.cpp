/*
 * Pins both printed forms of a report down to the byte, along with the rules for when colour is
 * used. One shared report from sample() is compared with the full plain, coloured and JSON texts,
 * so a change to its data or to the layout shows up in several tests at once. Smaller reports
 * built in place cover the edge cases: empty reports, unknown statuses, control characters, time
 * zones and broken UTF-8. The colour tests run with NO_COLOR and TERM set to known values.
 */
#include "selfcheck/render.h"

#include <gtest/gtest.h>

#include "platform/console.h"
#include "platform/files.h"
#include "support/scopedenv.h"

namespace kryvane::selfcheck {
namespace {

// One result for each of the four statuses, each with a different mix of optional fields, so that
// the exact texts below show both the presence and the absence of file, line, key, details and
// fix. The misspelt key is test data and belongs in the expected texts.
Report sample() {
  Report r;
  r.Component = "kryvane-vm-svc";
  r.Version = "1.4.0";
  r.ConfigFile = "C:\\kryvane\\controller.toml";
  r.User = "NT AUTHORITY\\SYSTEM";
  r.Host = "vm-17";
  // This is 07:05:09 UTC; with the offset of 3600 seconds the JSON form must show 08:05:09+01:00.
  r.StartedAt = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours(7) +
                std::chrono::minutes(5) + std::chrono::seconds(9);
  r.StartedAtOffsetSeconds = 3600;
  // A passed result with a detail: the plain and coloured texts leave it out, while the JSON form
  // lists it whatever the status.
  Result parse = OK("config.parse", "Config file parses", "12 keys").WithDetails("only shown when verbose");
  parse.Category = "config";
  Result unknown = Warn("config.unknown-key", "Unknown key tunnel.idelTimeout",
                        "ignored by this version. Did you mean \"idleTimeout\"?")
                       .At("C:\\kryvane\\controller.toml", 12, "tunnel.idelTimeout");
  unknown.Category = "config";
  // The detail ends in a line feed, which the text form drops and the JSON form keeps.
  Result backend =
      Fail("network.backend", "Backend", "https://b.example: connection refused: nothing is listening on b.example:443")
          .WithDetails("line one\nline two\n")
          .WithFix("check that the service is running and listening on that address");
  backend.Category = "network";
  Result fips = Skip("system.fips", "FIPS", "needs config & a <provider>").At("/opt/fips.cnf", 0, "");
  fips.Category = "system";
  for (auto& res : {parse, unknown, backend, fips}) r.add(res);
  // Has to follow the add calls, since exitCode() reads the counts they build up. The one failure
  // makes it 2.
  r.ExitCode = r.exitCode();
  return r;
}

TEST(Text, PlainFormIsExact) {
  EXPECT_EQ(textForm(sample(), false, false),
            "kryvane-vm-svc 1.4.0 \u00b7 config C:\\kryvane\\controller.toml \u00b7 checking as NT AUTHORITY\\SYSTEM\n"
            "\n"
            "CONFIG\n"
            "  \u2713 Config file parses: 12 keys\n"
            "  ! Unknown key tunnel.idelTimeout: ignored by this version. Did you mean \"idleTimeout\"?\n"
            "      at C:\\kryvane\\controller.toml:12\n"
            "\n"
            "NETWORK\n"
            "  \u2717 Backend: https://b.example: connection refused: nothing is listening on b.example:443\n"
            "      line one\n"
            "      line two\n"
            "      fix: check that the service is running and listening on that address\n"
            "\n"
            "SYSTEM\n"
            "  - FIPS: needs config & a <provider>\n"
            "      at /opt/fips.cnf\n"
            "\n"
            "1 passed, 1 warning, 1 failed, 1 skipped\n");
}

// The same report is rendered twice, and only the line "d1" may differ. The empty message also
// shows that no colon follows the title then.
TEST(Text, VerboseShowsDetailsOfPassingResultsButNeverTheirFix) {
  Report r;
  r.Component = "c";
  r.add(OK("config.a", "A", "").At("/f", 12, "").WithDetails("d1").WithFixText("never shown"));
  // OK leaves the category empty and add does not fill it in, so it is set on the stored result;
  // without it there would be no heading.
  r.Checks[0].Category = "config";
  EXPECT_EQ(textForm(r, false, true), "c\n\nCONFIG\n  \u2713 A\n      at /f:12\n      d1\n\n1 passed\n");
  EXPECT_EQ(textForm(r, false, false), "c\n\nCONFIG\n  \u2713 A\n      at /f:12\n\n1 passed\n");
}

// Only the header, headings, symbols, locations, fixes and summary counts are painted. Titles,
// messages, details and the commas between the counts stay outside the sequences, and each painted
// piece ends with its own reset.
TEST(Text, ColouredFormIsExact) {
  const std::string E = "\x1b";
  EXPECT_EQ(
      textForm(sample(), true, false),
      E + "[1mkryvane-vm-svc 1.4.0 \u00b7 config C:\\kryvane\\controller.toml \u00b7 checking as NT AUTHORITY\\SYSTEM" +
          E + "[0m\n" + "\n" + E + "[1mCONFIG" + E + "[0m\n" + "  " + E + "[32m\u2713" + E +
          "[0m Config file parses: 12 keys\n" + "  " + E + "[33m!" + E +
          "[0m Unknown key tunnel.idelTimeout: ignored by this version. Did you mean \"idleTimeout\"?\n" + "      " +
          E + "[2mat C:\\kryvane\\controller.toml:12" + E + "[0m\n" + "\n" + E + "[1mNETWORK" + E + "[0m\n" + "  " + E +
          "[31m\u2717" + E +
          "[0m Backend: https://b.example: connection refused: nothing is listening on b.example:443\n" +
          "      line one\n" + "      line two\n" + "      " + E +
          "[2mfix: check that the service is running and listening on that address" + E + "[0m\n" + "\n" + E +
          "[1mSYSTEM" + E + "[0m\n" + "  " + E + "[2m-" + E + "[0m FIPS: needs config & a <provider>\n" + "      " + E +
          "[2mat /opt/fips.cnf" + E + "[0m\n" + "\n" + E + "[32m1 passed" + E + "[0m, " + E + "[33m1 warning" + E +
          "[0m, " + E + "[31m1 failed" + E + "[0m, " + E + "[2m1 skipped" + E + "[0m\n");
}

TEST(Text, SummaryLineCountsAndNouns) {
  // Ignores the sequence, so the cases below compare words alone.
  auto plain = [](std::string_view, std::string_view t) { return std::string(t); };
  struct Case {
    Summary s;
    std::string line;
  } cases[] = {
      {{3, 1, 0, 2}, "3 passed, 1 warning, 2 skipped"},
      {{0, 2, 0, 0}, "2 warnings"},
      {{0, 0, 5, 0}, "5 failed"},
      {{0, 0, 0, 0}, "no checks ran"},
  };
  for (const auto& tc : cases) {
    Report r;
    r.Summary = tc.s;
    EXPECT_EQ(summaryLine(r, plain), tc.line);
  }
  Report empty;
  empty.Component = "c";
  empty.Version = "";
  // Even with colour on, "no checks ran" is not painted, and an empty version adds no trailing
  // space to the header.
  EXPECT_EQ(textForm(empty, true, false), "\x1b[1mc\x1b[0m\n\nno checks ran\n");
}

// Three results but "2 passed": the unknown status "odd" is stored and shown, yet not counted. Its
// line has three spaces before the title because the symbol between them is empty.
TEST(Text, CategoryThatComesBackGetsItsHeadingAgainAndUnknownStatusHasNoSymbol) {
  Report r;
  r.Component = "c";
  for (auto [cat, status] : {std::pair{"zeta", "ok"}, std::pair{"alpha", "odd"}, std::pair{"zeta", "ok"}}) {
    Result x = newResult(status, std::string(cat) + ".x", "T", "");
    x.Category = cat;
    r.add(x);
  }
  EXPECT_EQ(textForm(r, false, false), "c\n\nZETA\n  \u2713 T\n\nALPHA\n   T\n\nZETA\n  \u2713 T\n\n2 passed\n");
}

TEST(Text, ControlCharactersFromOutsideCannotDriveTheConsole) {
  Report r;
  r.Component = "c";
  // Every kind of handling meets here: a line feed becomes U+FFFD in the message but splits the
  // detail, the tab stays, and the two bytes C2 9B become a single U+FFFD. The literal is split
  // before "1m" because a hex escape takes in all hex digits after it and would swallow the 1.
  r.add(Fail("logs.file", "Log\r", "\x1b[2J\x1b]0;owned\x07 done\nfake line")
            .WithDetails("a\x1b[31m\tb\nc\xc2\x9b"
                         "1m")
            .WithFixText("fix\x7f"));
  r.Checks[0].Category = "logs";
  EXPECT_EQ(textForm(r, false, false),
            "c\n\nLOGS\n"
            "  \u2717 Log\uFFFD: \uFFFD[2J\uFFFD]0;owned\uFFFD done\uFFFDfake line\n"
            "      a\uFFFD[31m\tb\n"
            "      c\uFFFD1m\n"
            "      fix: fix\uFFFD\n"
            "\n1 failed\n");
}

// Compares the whole document, so the order of members, the indentation, the left-out optional
// members and the final line feed are all fixed. Programs read this form, so a mismatch here means
// that its readers are affected too.
TEST(JSON, FormIsExact) {
  EXPECT_EQ(jsonForm(sample()), R"({
  "schema": "kryvane-selfcheck/v1",
  "component": "kryvane-vm-svc",
  "version": "1.4.0",
  "configFile": "C:\\kryvane\\controller.toml",
  "user": "NT AUTHORITY\\SYSTEM",
  "host": "vm-17",
  "startedAt": "2026-12-15T08:05:09+01:00",
  "checks": [
    {
      "id": "config.parse",
      "category": "config",
      "status": "ok",
      "title": "Config file parses",
      "message": "12 keys",
      "details": [
        "only shown when verbose"
      ]
    },
    {
      "id": "config.unknown-key",
      "category": "config",
      "status": "warn",
      "title": "Unknown key tunnel.idelTimeout",
      "message": "ignored by this version. Did you mean \"idleTimeout\"?",
      "file": "C:\\kryvane\\controller.toml",
      "line": 12,
      "key": "tunnel.idelTimeout"
    },
    {
      "id": "network.backend",
      "category": "network",
      "status": "fail",
      "title": "Backend",
      "message": "https://b.example: connection refused: nothing is listening on b.example:443",
      "details": [
        "line one\nline two\n"
      ],
      "fix": "check that the service is running and listening on that address"
    },
    {
      "id": "system.fips",
      "category": "system",
      "status": "skip",
      "title": "FIPS",
      "message": "needs config & a <provider>",
      "file": "/opt/fips.cnf"
    }
  ],
  "summary": {
    "ok": 1,
    "warn": 1,
    "fail": 1,
    "skip": 1
  },
  "exitCode": 2
}
)");
}

TEST(JSON, EmptyReportHasAnEmptyArrayAndUTCIsZ) {
  Report r;
  r.StartedAt = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2};
  // Minus five and a half hours, or -19800 seconds. Midnight UTC on 2 January falls back to 18:30
  // on 1 January, so the date has to move along with the time.
  r.StartedAtOffsetSeconds = -5 * 3600 - 1800;
  std::string j = jsonForm(r);
  // An empty list must print as [], not as null.
  EXPECT_NE(j.find("\"checks\": [],\n"), std::string::npos) << j;
  EXPECT_NE(j.find("\"startedAt\": \"2026-01-01T18:30:00-05:30\""), std::string::npos) << j;
  EXPECT_EQ(j.find("configFile"), std::string::npos);
  EXPECT_EQ(j.find("\"host\""), std::string::npos);
  EXPECT_EQ(j.back(), '\n');
  r.StartedAtOffsetSeconds = 0;
  EXPECT_NE(jsonForm(r).find("\"startedAt\": \"2026-01-02T00:00:00Z\""), std::string::npos);
}

TEST(JSON, LineSeparatorsAreEscapedAndBadUTF8IsReplaced) {
  Report r;
  // U+2028 is valid UTF-8 and must come out as a written escape; the lone byte FF is not valid and
  // must become U+FFFD, the bytes EF BF BD, instead of making the dump throw.
  r.add(OK("a.b", "T", "x\u2028y \xff"));
  std::string j = jsonForm(r);
  EXPECT_NE(j.find("\"message\": \"x\\u2028y \xef\xbf\xbd\""), std::string::npos) << j;
}

// Starts each test without NO_COLOR and with a TERM other than "dumb", so that the result does not
// depend on the shell that runs the tests.
class ColourEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.unset("NO_COLOR");
    env_.set("TERM", "xterm");
  }
  testsupport::ScopedEnv env_;
};

TEST_F(ColourEnv, UseColorOnlyForACharacterDeviceWithoutOptOuts) {
  auto device = platform::openFileWriter("/dev/null", platform::OpenMode::Append);  // a character device
  std::string path = ::testing::TempDir() + "/selfcheck-colour.txt";
  auto file = platform::openFileWriter(path, platform::OpenMode::Truncate);
  // Stops the test here if either file did not open, since the lines below dereference both.
  ASSERT_TRUE(device.ok() && file.ok());
  EXPECT_TRUE(UseColor(**device, false));
  EXPECT_FALSE(UseColor(**device, true));
  EXPECT_FALSE(UseColor(**file, false));  // redirected to a file
  env_.set("NO_COLOR", "");
  EXPECT_TRUE(UseColor(**device, false));  // empty NO_COLOR does not count
  env_.set("NO_COLOR", "1");
  EXPECT_FALSE(UseColor(**device, false));
  env_.unset("NO_COLOR");
  env_.set("TERM", "dumb");
  EXPECT_FALSE(UseColor(**device, false));

  // A report written to the file carries no escape sequences.
  Report r = sample();
  // An Error counts as true when something failed, so ASSERT_FALSE means that the write succeeded.
  ASSERT_FALSE(WriteText(r, **file, UseColor(**file, false), true));
  // The writer is still open at this point, so the text must already have reached the file when
  // write returned.
  auto text = platform::readFile(path);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find('\x1b'), std::string::npos);
  EXPECT_EQ(*text, textForm(r, false, true));
}

TEST(ConsoleColour, PosixConsolesNeedNoSwitch) {
  auto c = platform::enableConsoleColour(platform::standardOutput().get());
  EXPECT_TRUE(c.ok);
  // The caller may run restore after a successful switch, so it has to be callable even where
  // there was nothing to switch.
  ASSERT_TRUE(c.restore);
  c.restore();
  EXPECT_TRUE(platform::enableConsoleColour(nullptr).ok);
}

}  // namespace
}  // namespace kryvane::selfcheck
