/*
 * Tests the self-check at three levels: the command line, the small text helpers, and the checks
 * themselves over a temporary installation. The command tests pass argument lists to the entry
 * points and read the exit code and both captured outputs. The fixture tests write files into a
 * temporary folder, build a check environment that points there, construct a stubCheck and compare
 * the results it returns. Files have to be written before the construction, because the
 * constructor finds and decodes the configuration.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <random>

#include "platform/buildtarget.h"
#include "selfcheck/render.h"
#include "selfcheck/stubchecks/command.h"
#include "selfcheck/stubchecks/stubcheck.h"
#include "support/capture.h"
#include "support/tempdir.h"

namespace kryvane::selfcheck::stubchecks {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::writeFile;

// Presence of the argument decides, not its value: "-t=false" still selects the self-check. The
// word "check" matches in any case and "-t" may follow another word, but whatever comes after "--"
// is not looked at, and longer words such as "checks" or "-tt" do not match.
TEST(CheckCommand, RecognisesTheSelfCheckArguments) {
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"check"}, true},
      {{"CHECK"}, true},
      {{"-t"}, true},
      {{"--t"}, true},
      {{"-check=true"}, true},
      {{"-t=false"}, true},
      {{"debug", "-t"}, true},
      {{"foo", "--", "-t"}, false},
      {{}, false},
      {{"checks"}, false},
      {{"-tt"}, false},
      {{"version"}, false},
  };
  for (const auto& [args, want] : cases) {
    EXPECT_EQ(isSelfCheckCommand(args), want) << ::testing::PrintToString(args);
  }
}

// A refused command line returns 3 with the reason first and the usage straight after it; a
// request for help returns 0 with the usage alone.
TEST(CheckCommand, BadCommandLinesEndWithThreeAndTheUsage) {
  CommandBuild build;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string errStart;
  };
  // Two kinds of bad time limit are told apart: "abc" is no duration and ends as a parse error,
  // while "0" and "-2s" are readable and fail because the limit must be above zero.
  const Case cases[] = {
      {{"check", "-json", "extra"}, 3, "unexpected argument \"extra\"\nUsage of check:\n"},
      {{"check", "-timeout", "abc"}, 3, "invalid value \"abc\" for flag -timeout: parse error\nUsage of check:\n"},
      {{"check", "-timeout", "0"},
       3,
       "invalid value \"0\" for flag -timeout: the time limit must be above zero\nUsage of check:\n"},
      {{"check", "-timeout=-2s"},
       3,
       "invalid value \"-2s\" for flag -timeout: the time limit must be above zero\nUsage of check:\n"},
      {{"-t", "-bogus"}, 3, "flag provided but not defined: -bogus\nUsage of check:\n"},
      {{"check", "-h"}, 0, "Usage of check:\n"},
      {{"check", "--help"}, 0, "Usage of check:\n"},
  };
  for (const auto& c : cases) {
    testsupport::CaptureWriter out;
    testsupport::CaptureWriter err;
    EXPECT_EQ(runWindowsSelfCheck(c.args, build, out, err), c.code) << ::testing::PrintToString(c.args);
    // rfind with position 0 matches at the start of the text or not at all, so this is a prefix
    // test and the flag list after the heading is left uncompared.
    EXPECT_EQ(err.text().rfind(c.errStart, 0), 0U) << err.text();
    // Standard output stays empty even when -json was given, so a program reading the report never
    // receives an error text in its place.
    EXPECT_EQ(out.text(), "");
  }
  testsupport::CaptureWriter out;
  testsupport::CaptureWriter err;
  ASSERT_EQ(runWindowsSelfCheck({"-h"}, build, out, err), 0);
  const std::string usage = err.text();
  // A flag of one letter has its description on the same line after a tab; a longer one puts it on
  // the next line after four blanks and a tab. The -configdir entry stops at the opening quote, so
  // the default directory is not compared.
  for (const char* line :
       {"  -t\tcheck the configuration, files, config server, backend and FIPS without changing "
        "anything, then exit\n",
        "  -timeout duration\n    \tself-check: time limit for each check (default 5s)\n",
        "  -v\tself-check: also show the details of checks that passed\n", "  -verbose\n    \tsame as -v\n",
        "  -configdir string\n    \tdirectory to search for local "
        "configuration file (default \""}) {
    EXPECT_NE(usage.find(line), std::string::npos) << line << "\n" << usage;
  }
}

// An installation that gives the service -configdir and -log (the Debian
// package's unit) is checked at those places, not beside the program.
TEST(CheckCommand, ChecksTheConfigurationAndLogThatTheFlagsName) {
  // The two folders are separate, so a title naming the wrong one cannot match by accident.
  TempDir dir;
  const fs::path config = dir.path() / "etc";
  const fs::path logDir = dir.path() / "log";
  writeFile(config / "controller.toml", "FIPSModeOff = true\n");
  writeFile(logDir / "controller.log", "");
  CommandBuild build;
  testsupport::CaptureWriter out;
  testsupport::CaptureWriter err;
  // The exit code is not asserted, since it covers checks that this test does not set up. The
  // limit of one second keeps those from holding up the run.
  runWindowsSelfCheck(
      {"check", "-json", "-timeout", "1s", "-configdir", config.string(), "-log", (logDir / "controller.log").string()},
      build, out, err);
  // With the last argument false a malformed report gives a discarded value instead of an
  // exception, and the assertion below then shows the raw output.
  nlohmann::json report = nlohmann::json::parse(out.text(), nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << out.text() << err.text();
  std::map<std::string, std::string> titles;
  for (const auto& c : report["checks"]) {
    if (c["id"] == "files.access") {
      // The title is cut at the blank before the test's folder: with the folder /tmp/t, "config
      // dir /tmp/t/etc" is stored under "config dir". A title without the folder is kept whole as
      // its own key.
      const std::string title = c["title"];
      // "<what> <path>": every path here starts with the test's folder.
      titles[title.substr(0, title.find(" " + dir.path().string()))] = title;
    }
  }
  // Indexing the map with a missing label yields an empty string, so an absent check shows up here
  // as a mismatch.
  EXPECT_EQ(titles["config dir"], "config dir " + config.string());
  EXPECT_EQ(titles["config"], "config " + (config / "controller.toml").string());
  EXPECT_EQ(titles["controller log"], "controller log " + (logDir / "controller.log").string());
  EXPECT_EQ(titles["controller log dir"], "controller log dir " + logDir.string());
  EXPECT_EQ(report["configFile"], (config / "controller.toml").string());
}

// The site configuration's host as reports show it: a password before "@"
// never, whatever else the text holds.
TEST(SiteCheck, HostsWithUserInformationHideThePassword) {
  // The last "@" ends the user information and the first colon before it starts the password, so
  // "a:b@c:d@backend" hides "b@c:d". A colon after the "@", or in a text without one, belongs to
  // the port and stays. The token in a query is hidden as well.
  const std::pair<std::string, std::string> cases[] = {
      {"admin:s3cret@10.77.0.1:8080", "admin:***@10.77.0.1:8080"},
      {":s3cret@backend", ":***@backend"},
      {"admin@backend:443", "admin@backend:443"},
      {"a:b@c:d@backend", "a:***@backend"},
      {"backend.example:8443", "backend.example:8443"},
      {"backend?token=abc", "backend?token=***"},
  };
  for (const auto& [host, shown] : cases) {
    EXPECT_EQ(redactHost(host), shown) << host;
  }
}

// A state without a name of its own is shown by its number, as 9 is here, so an unexpected value
// still reaches the report.
TEST(ServiceCheck, StatesAndExecutables) {
  EXPECT_EQ(serviceState(1), "stopped");
  EXPECT_EQ(serviceState(4), "running");
  EXPECT_EQ(serviceState(6), "paused");
  EXPECT_EQ(serviceState(9), "state 9");
  // Leading blanks are skipped before the quote is looked for. Quotes keep a path with blanks
  // whole, a missing closing quote takes the rest of the line, and an empty or blank line gives an
  // empty program.
  const std::pair<std::string, std::string> exes[] = {
      {R"(  "C:\Program Files\Ferrowyn Labs\Kryvane VM Controller\kryvane-vm-svc.exe" is auto-started)",
       R"(C:\Program Files\Ferrowyn Labs\Kryvane VM Controller\kryvane-vm-svc.exe)"},
      {R"("C:\no end)", R"(C:\no end)"},
      {R"(C:\svc.exe -x)", R"(C:\svc.exe)"},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& [line, want] : exes) EXPECT_EQ(serviceExe(line), want) << line;
}

// A check environment over a temporary installation; no network is
// reached unless a test asks for it.
class StubCheckTest : public ::testing::Test {
 protected:
  // Returned by value, so a test can change its own copy, as the prefix test does with ConfigDir.
  // Members not set here keep their defaults: the runner is null and the UUID and address
  // functions are empty, so a test of a check that needs them has to fill them in first. The host
  // is a loopback address, which keeps a stray connection on this machine.
  checkEnv env() const {
    checkEnv e;
    e.ConfigDir = dir_.path().string();
    e.BinaryPath = (dir_.path() / "kryvane-vm-svc").string();
    e.OpenSSLDir = dir_.path().string();
    e.LogDir = dir_.path().string();
    e.LogPath = (dir_.path() / "controller.log").string();
    e.VMCHost = "127.0.0.1:1";
    e.User = "tester";
    e.AsService = true;
    e.FIPS = [] { return Error("no provider"); };
    return e;
  }
  // Tests write the same name several times and rely on the new text replacing the old.
  void write(const std::string& name, const std::string& text) const { writeFile(dir_.path() / name, text); }
  static std::vector<Result> withID(const std::vector<Result>& rs, const std::string& id) {
    std::vector<Result> out;
    for (const auto& r : rs) {
      if (r.ID == id) out.push_back(r);
    }
    return out;
  }
  // The framework builds a new fixture object for each test, so files are shared within one test
  // but not between tests.
  TempDir dir_;
};

// The name has to end in "controller.toml": the .bak file holds broken text and would add a third
// entry if it were picked up. The order matters because mainFile() returns the first entry.
TEST_F(StubCheckTest, FindsControllerTomlFilesOnlyAndTheMainFirst) {
  write("old-controller.toml.bak", "[[[");
  write("lab-controller.toml", "FIPSModeOff = true\n");
  write("controller.toml", "configPrefix = \"lab\"\n");
  stubCheck sc(env(), {});
  ASSERT_EQ(sc.files().size(), 2U);
  EXPECT_EQ(fs::path(sc.files()[0].file.Path).filename(), "controller.toml");
  EXPECT_EQ(fs::path(sc.files()[1].file.Path).filename(), "lab-controller.toml");
  // The prefix "lab" in the main file leads to lab-controller.toml.
  ASSERT_NE(sc.selected(), nullptr);
  // FIPSModeOff comes from the selected file.
  EXPECT_TRUE(sc.fipsOff());
  // The setting turns the check into a single "skip", although the probe in env() would answer
  // with an error.
  auto fips = sc.checkFIPS(Context::background());
  ASSERT_EQ(fips.size(), 1U);
  EXPECT_EQ(fips[0].Status, "skip");
  auto rs = sc.checkConfigFiles(Context::background());
  ASSERT_EQ(rs.size(), 2U);
  EXPECT_EQ(rs[0].Title, "controller.toml parses");
  EXPECT_EQ(rs[1].Title, "lab-controller.toml parses");
}

TEST_F(StubCheckTest, ConfigFileFindings) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> idTitle;  // of every finding, in order
  };
  // Keys below batch.nfs are free, while the misspelt batch.nfsx is reported. Removed keys give
  // one finding apiece and the file still parses. The last two cases differ in who refuses the
  // value: the controller's record rejects the text in terminal.enabled, whereas FIPSModeOff
  // belongs to the service's own record, so valid TOML of the wrong type counts as not parsing.
  const Case cases[] = {
      {"[debug]\ndebugMode = true\n[batch.nfs]\nx = 1\n", {{"config.parse", "controller.toml parses"}}},
      {"[batch]\nnfsx = 1\n",
       {{"config.parse", "controller.toml parses"}, {"config.unknown-key", "Unknown key batch.nfsx"}}},
      {"[debug]\nlogLevel = \"loud\"\nenableManagerSudo = 3\n",
       {{"config.parse", "controller.toml parses"},
        {"config.removed-key", "Key debug.logLevel is no longer used"},
        {"config.removed-key", "Key debug.enableManagerSudo is no longer used"}}},
      {"[terminal]\nenabled = \"yes\"\n", {{"config.parse", "controller.toml does not load in the controller"}}},
      {"FIPSModeOff = \"no\"\n", {{"config.parse", "controller.toml does not parse"}}},
  };
  for (const auto& c : cases) {
    write("controller.toml", c.text);
    // A new object is needed in each round, since an existing one keeps the files it decoded at
    // construction.
    stubCheck sc(env(), {});
    auto rs = sc.checkConfigFiles(Context::background());
    std::vector<std::pair<std::string, std::string>> got;
    got.reserve(rs.size());
    for (const auto& r : rs) got.emplace_back(r.ID, r.Title);
    // Comparing whole vectors also catches an extra, missing or reordered finding.
    EXPECT_EQ(got, c.idTitle) << c.text;
    if (rs.empty()) continue;
    if (rs[0].Title == "controller.toml does not load in the controller") {
      ASSERT_FALSE(rs[0].Details.empty());
      // The expected text is built from vmcSchemaVersion(), so the test follows the schema when
      // that changes.
      EXPECT_NE(rs[0].Details.back().find("(ve-rivideziz " + vmcSchemaVersion() + ")"), std::string::npos);
    }
    if (rs[0].Title == "controller.toml does not parse") {
      EXPECT_EQ(rs[0].Details.back(),
                "The stub stops when controller.toml does not load (after it gets the site config), and the unit does "
                "not start it again.");
    }
  }
}

TEST_F(StubCheckTest, ConfigValues) {
  write("controller.toml", "controllerRelease = \"3.13\"\ncontrollerSubvariant = \"gpu\"\n");
  // The results are returned by value and outlive the temporary stubCheck.
  auto ok = stubCheck(env(), {}).checkConfigValues(Context::background());
  ASSERT_EQ(ok.size(), 1U);
  EXPECT_EQ(ok[0].Message, "controllerRelease \"3.13\", controllerSubvariant \"gpu\"");
  write("controller.toml", "configPrefix = \"lab\"\n");
  // The selected file exists but is broken, which is a case of its own: the prefix is usable, yet
  // the settings come from controller.toml.
  write("lab-controller.toml", "[[[\n");
  auto broken = stubCheck(env(), {}).checkConfigValues(Context::background());
  ASSERT_EQ(broken.size(), 1U);
  EXPECT_EQ(broken[0].Message, "\"lab\" selects " + (dir_.path() / "lab-controller.toml").string() +
                                   ", which does not load (see above); the stub falls back to controller.toml");
  EXPECT_EQ(broken[0].Line, 1);
  EXPECT_EQ(broken[0].Fix, "");

  // A prefix reaching outside the directory is never read.
  fs::create_directories(dir_.path() / "in");
  writeFile(dir_.path() / "in" / "controller.toml", "configPrefix = \"../x\"\n");
  // Joined to the directory "in", the prefix "../x" would lead to exactly this file. It is there
  // to be found, so that a second entry in files() would reveal the escape.
  write("x-controller.toml", "[[[\n");
  checkEnv e = env();
  e.ConfigDir = (dir_.path() / "in").string();
  stubCheck outside(e, {});
  EXPECT_EQ(outside.files().size(), 1U);
  auto refused = outside.checkConfigValues(Context::background());
  ASSERT_EQ(refused.size(), 1U);
  EXPECT_EQ(refused[0].Status, "warn");
  // Just the start is compared; the reason after the colon is free to change.
  EXPECT_EQ(refused[0].Message.rfind("\"../x\" is not a usable prefix: ", 0), 0U) << refused[0].Message;
}

TEST_F(StubCheckTest, HostileFilesEndAsResultsWithoutSecrets) {
  // The fixed seed gives the same bytes in every run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string noise(size_t{64} * 1024, '\0');
  for (auto& ch : noise) ch = static_cast<char>(rng());
  // The secrets stand where an error report might quote them: on lines before a syntax error, and
  // in both the user information and the query of a URL that precedes a value of the wrong type.
  const std::string cases[] = {
      noise,
      "password = \"hunter2\"\ntoken = \"abc\"\n[x\n",
      std::string(size_t{17} << 20, '#'),  // larger than any configuration
      "url = \"https://u:hunter2@h/?token=hunter2\"\nFIPSModeOff = 3\n",
  };
  for (const auto& text : cases) {
    write("controller.toml", text);
    std::string log(300000, 'x');
    // The bad line follows 300000 characters of filler and holds bytes that are not valid UTF-8.
    // The blank after \xfe is needed: without it the letters of "bad" would be read as more hex
    // digits.
    log += "\nerror: \xff\xfe bad bytes password=hunter2\n";
    write("controller.log", log);
    stubCheck sc(env(), {});
    Report r;
    // The configuration files are checked first, which is why the first result below must be
    // config.parse.
    for (auto fn : {&stubCheck::checkConfigFiles, &stubCheck::checkConfigValues, &stubCheck::checkLogs}) {
      for (auto& res : (sc.*fn)(Context::background())) r.add(res);
    }
    const std::string json = jsonForm(r);
    // The parser rejects invalid UTF-8, so this also proves that the raw bytes of the log and of
    // the noise were replaced or escaped.
    EXPECT_FALSE(nlohmann::json::parse(json, nullptr, false).is_discarded());
    EXPECT_EQ(json.find("hunter2"), std::string::npos) << json.substr(0, 2000);
    EXPECT_EQ(textForm(r, false, true).find("hunter2"), std::string::npos);
    ASSERT_FALSE(r.Checks.empty());
    EXPECT_EQ(r.Checks.front().ID, "config.parse");
  }
}

TEST_F(StubCheckTest, PathAccess) {
  PathChecker pc("tester", true);
  const std::string d = dir_.path().string();
  fs::create_directory(dir_.path() / "sub");
  write("file", "x");
  struct Case {
    PathSpec spec;
    std::string status;
    std::string message;
  };
  // The first flag lets a missing path end as "skip" instead of "fail"; the second makes the check
  // look at whether the path could be created in its directory. Kind is tested before access, so
  // the folder "sub" fails as "is not a file". An access of 0 asks merely whether the path can be
  // reached.
  const Case cases[] = {
      {{"controller log", d + "/controller.log", AccessWrite, KindFile, true, true,
        "the service creates it when it starts"},
       "skip",
       "does not exist; the service creates it when it starts (tester can create it in " + d + ")"},
      {{"controller log", d + "/sub", AccessWrite, KindFile, true, true, ""}, "fail", "is not a file"},
      {{"config dir", d, AccessWrite | AccessExec, KindDir, false, false, ""}, "ok", "tester can write, enter"},
      {{"config", d + "/file", AccessRead | AccessWrite, KindFile, false, false, ""}, "ok", "tester can read, write"},
      // A file written without execute bits; Windows has none, and the
      // access list a new file inherits lets its owner execute it.
      platform::builtForWindows
          ? Case{{"binary", d + "/file", AccessExec, KindFile, false, false, ""}, "ok", "tester can execute"}
          : Case{{"binary", d + "/file", AccessExec, KindFile, false, false, ""},
                 "fail",
                 "tester cannot execute: open " + d + "/file: permission denied"},
      // The directory is named in the system's own spelling.
      {{"x", d + "/none/x", AccessWrite, KindFile, false, true, ""},
       "fail",
       "does not exist, and neither does its directory " + (dir_.path() / "none").string() +
           ", so it cannot be created"},
      {{"opt", d + "/none", AccessRead, KindFile, true, false, ""}, "skip", "does not exist"},
      {{"rel", "relative/x", AccessRead, KindFile, false, false, ""},
       "warn",
       "is a relative path; the service resolves it against its working directory"},
      {{"empty", "", AccessRead, KindFile, false, false, ""}, "fail", "no path is configured"},
      {{"any", d, 0, KindAny, false, false, ""}, "ok", "tester can reach"},
  };
  for (const auto& c : cases) {
    Result r = pc.checkPathDirect(c.spec);
    EXPECT_EQ(r.Status, c.status) << c.spec.Key << ": " << r.Message;
    EXPECT_EQ(r.Message, c.message);
    EXPECT_EQ(r.ID, "files.access");
  }
  // The probes leave nothing behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"file", "sub"}));
}

}  // namespace
}  // namespace kryvane::selfcheck::stubchecks
