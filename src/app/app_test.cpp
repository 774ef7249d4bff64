// Runs the real executable and checks what an administrator sees.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <fstream>
#include <sstream>

#include "base/text.h"
#include "platform/process.h"

namespace kryvane::app {
namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the binary with `args` in a clean console environment; `env` adds
// variables (NAME=value).
Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  // Tests run in parallel processes: every run gets files of its own.
  static int runs = 0;
  std::string base = ::testing::TempDir() + "/app_test." +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name() + "." +
                     std::to_string(++runs);
  std::string outPath = base + ".out";
  std::string errPath = base + ".err";
  std::string cmd = "env -u KRYVANE_SERVICE -u NOTIFY_SOCKET";
  for (const auto& e : env) {
    cmd += " " + quote(e);
  }
  cmd += " " + quote(KRYVANE_BINARY);
  for (const auto& a : args) {
    cmd += " " + quote(a);
  }
  cmd += " >" + quote(outPath) + " 2>" + quote(errPath);
  auto r = platform::runCombinedOutput(Context::background(), "sh", {"-c", cmd}, "");
  Outcome res;
  res.status = 0;
  if (r.err) {
    const auto* es = r.err.as<platform::ExitStatus>();
    res.status = es != nullptr ? es->code : -1;
  }
  res.out = readFile(outPath);
  res.err = readFile(errPath);
  return res;
}

std::string usageText(const std::string& message) {
  return message + "\n\nusage: " + KRYVANE_BINARY +
         " <command>\n\twhere <command> is one of\n\tversion, check (or -t), install, remove, "
         "debug, start, stop, or fips-install.\n";
}

TEST(App, NoCommandIsAUsageError) {
  Outcome r = run({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, usageText("no command specified"));
  EXPECT_EQ(r.out, "");
}

TEST(App, VersionInAnyCase) {
  for (const char* cmd : {"version", "VERSION", "Version"}) {
    Outcome r = run({cmd, "extra", "args"});
    EXPECT_EQ(r.status, 0) << cmd;
    EXPECT_EQ(r.err, "") << cmd;
    std::string first = r.out.substr(0, r.out.find('\n'));
    EXPECT_EQ(first, std::string("Kryvane VM Controller Orchestrator v") + KRYVANE_VERSION_TEXT);
    EXPECT_TRUE(RE2::PartialMatch(r.out, R"(\nVariant        : \S+\nArch           : amd64\nOS             : windows\n)"))
        << r.out;
  }
}

TEST(App, UnknownCommandsAreRejected) {
  struct Case {
    std::vector<std::string> args;
    std::string named;
  };
  const Case cases[] = {
      {{"frobnicate"}, "frobnicate"},
      {{"FIPS-Install", "extra"}, "fips-install"},  // only alone is it the FIPS command
      {{""}, ""},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.named;
    EXPECT_EQ(r.err, usageText("invalid command " + c.named));
  }
}

TEST(App, ServiceRoadIgnoresArguments) {
  Outcome r = run({"is", "auto-started"}, {"KRYVANE_SERVICE=1"});
  EXPECT_EQ(r.err, "") << "arguments are not looked at on the service road";
  EXPECT_NE(r.out.find(R"("log_level":"Error")"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace kryvane::app
