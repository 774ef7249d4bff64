// Runs the real executable and checks what an administrator sees.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/text.h"
#include "platform/buildtarget.h"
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
// variables (NAME=value); `binary` replaces the built executable.
Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
            const std::string& binary = KRYVANE_BINARY) {
  // Tests run in parallel processes: every run gets files of its own.
  static int runs = 0;
  std::string base = ::testing::TempDir() + "/app_test." +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name() + "." + std::to_string(++runs);
  std::string outPath = base + ".out";
  std::string errPath = base + ".err";
  std::string cmd = "env -u KRYVANE_SERVICE -u NOTIFY_SOCKET";
  for (const auto& e : env) {
    cmd += " " + quote(e);
  }
  cmd += " " + quote(binary);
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

// Every case drives the program through sh and env(1) with its two outputs
// in files; Windows has neither (the Windows stage runs "version" itself).
class App : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platform::builtForWindows) GTEST_SKIP() << "runs the program through sh, a Linux program";
  }
};

TEST_F(App, NoCommandIsAUsageError) {
  Outcome r = run({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, usageText("no command specified"));
  EXPECT_EQ(r.out, "");
}

TEST_F(App, VersionInAnyCase) {
  for (const char* cmd : {"version", "VERSION", "Version"}) {
    Outcome r = run({cmd, "extra", "args"});
    EXPECT_EQ(r.status, 0) << cmd;
    EXPECT_EQ(r.err, "") << cmd;
    std::string first = r.out.substr(0, r.out.find('\n'));
    EXPECT_EQ(first, std::string("Kryvane VM Controller Orchestrator v") + KRYVANE_VERSION_TEXT);
    EXPECT_TRUE(
        RE2::PartialMatch(r.out, R"(\nVariant        : \S+\nArch           : amd64\nOS             : windows\n)"))
        << r.out;
  }
}

TEST_F(App, UnknownCommandsAreRejected) {
  struct Case {
    std::vector<std::string> args;
    std::string named;
  };
  const Case cases[] = {
      {{"frobnicate"}, "frobnicate"},
      {{"FIPS-Install", "extra"}, "fips-install"},  // only alone is it the FIPS command
      {{""}, ""},
      {{"\xc3\x84"
        "BC"},
       "\xc3\xa4"
       "bc"},  // ÄBC: lower-cased beyond ASCII
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.named;
    EXPECT_EQ(r.err, usageText("invalid command " + c.named));
  }
}

namespace fs = std::filesystem;

// An installation directory as the installer lays it out: the program, the
// OpenSSL tool, the real FIPS provider module and the shipped configuration
// files.
fs::path makeInstallDir(const std::string& name, bool withTool) {
  const std::string module = KRYVANE_FIPS_MODULE;
  if (module.empty()) {
    ADD_FAILURE() << "no FIPS provider module: run scripts/build-fips-module (or set KRYVANE_FIPS_MODULE_DIR) "
                     "and configure again";
  }
  fs::path dir = fs::path(::testing::TempDir()) / name;
  fs::remove_all(dir);
  fs::create_directories(dir / "lib64" / "ossl-modules");
  fs::copy_file(KRYVANE_BINARY, dir / "kryvane-vm-svc");
  if (!module.empty()) {
    fs::copy_file(module, dir / "lib64" / "ossl-modules" / "fips.so");
  }
  fs::copy_file(fs::path(KRYVANE_PACKAGING_DIR) / "openssl.cnf", dir / "openssl.cnf");
  fs::copy_file(fs::path(KRYVANE_PACKAGING_DIR) / "fipsinstall-no-config.cnf", dir / "fipsinstall-no-config.cnf");
  if (withTool) {
    fs::create_symlink("/usr/bin/openssl", dir / "openssl");
  }
  return dir;
}

// A process that starts OpenSSL as the program does with the installation's
// configuration, switches FIPS mode on and makes a VM key.
platform::CombinedOutput fipsKeys(const fs::path& dir) {
  return platform::runCombinedOutput(
      Context::background(), "env",
      {"OPENSSL_CONF=" + (dir / "openssl.cnf").string(), "OPENSSL_MODULES=" + (dir / "lib64" / "ossl-modules").string(),
       KRYVANE_FIPS_PROBE, "keys"},
      "");
}

TEST_F(App, FipsInstallPreparesTheProviderBesideTheProgram) {
  fs::path dir = makeInstallDir("fips-install-ok", true);
  // Before the install step no key can be made in FIPS mode.
  platform::CombinedOutput before = fipsKeys(dir);
  EXPECT_FALSE(before.err.isNil());
  EXPECT_TRUE(before.output.starts_with("failed to generate RSA key: SSL errors: ")) << before.output;

  Outcome r = run({"FIPS-INSTALL"}, {}, (dir / "kryvane-vm-svc").string());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(fs::exists(dir / "fipsmodule.cnf"));
  std::string cnf = readFile((dir / "openssl.cnf").string());
  EXPECT_TRUE(RE2::PartialMatch(cnf, R"((?m)^\.include .*fipsmodule\.cnf$)")) << cnf;
  EXPECT_TRUE(RE2::PartialMatch(cnf, R"((?m)^fips = fips_sect$)")) << cnf;
  EXPECT_TRUE(RE2::PartialMatch(cnf, R"((?m)^activate = 1$)")) << cnf;

  // The installed configuration is what the program reads at start.
  Outcome v = run({"version"},
                  {"OPENSSL_CONF=" + (dir / "openssl.cnf").string(),
                   "OPENSSL_MODULES=" + (dir / "lib64" / "ossl-modules").string()},
                  (dir / "kryvane-vm-svc").string());
  EXPECT_EQ(v.status, 0) << v.err;

  // With it, FIPS mode on makes the VM key inside the FIPS provider.
  platform::CombinedOutput after = fipsKeys(dir);
  EXPECT_TRUE(after.err.isNil()) << after.output;
  EXPECT_TRUE(RE2::FullMatch(
      after.output, R"(key: RSA 2048 bits, signs in fips \(OpenSSL FIPS Provider [0-9.]+\)\nMD5: refused\n<nil>\n)"))
      << after.output;
}

TEST_F(App, FipsInstallFailureIsLoggedWithStatusOne) {
  fs::path dir = makeInstallDir("fips-install-no-tool", false);
  std::string before = readFile((dir / "openssl.cnf").string());
  Outcome r = run({"fips-install"}, {}, (dir / "kryvane-vm-svc").string());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(RE2::PartialMatch(r.out, R"re("log_level":"Error","data":"failed to set up the fips provider: [^"]+")re"))
      << r.out;
  EXPECT_EQ(readFile((dir / "openssl.cnf").string()), before) << "nothing changed on failure";
}

}  // namespace
}  // namespace kryvane::app
