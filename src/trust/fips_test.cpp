#include "trust/fips.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/environ.h"
#include "platform/files.h"
#include "platform/system.h"
#include "trust/testing/testpki.h"
#include "trust/vmkeys.h"

namespace kryvane::trust {
namespace {

namespace fs = std::filesystem;

const std::string kPackaging = KRYVANE_PACKAGING_DIR;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void spit(const fs::path& p, std::string_view s) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << s;
}

// A fresh directory removed at the end of the test.
class TempDir {
 public:
  explicit TempDir(std::string_view name) {
    std::random_device rd;
    path_ = fs::temp_directory_path() / fmt::format("kryvane-{}-{:x}", name, rd());
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(EnableFIPSProviderTest, ShippedFile) {
  std::string stock = slurp(kPackaging + "/openssl.cnf");
  Result<std::string> out = enableFIPSProvider(stock, "C:/Program Files/Ferrowyn Labs/Kryvane VM Controller/fipsmodule.cnf");
  ASSERT_TRUE(out) << out.error();
  EXPECT_NE(out->find("\n.include C:/Program Files/Ferrowyn Labs/Kryvane VM Controller/fipsmodule.cnf\n"),
            std::string::npos);
  EXPECT_NE(out->find("\nfips = fips_sect\n"), std::string::npos);
  EXPECT_NE(out->find("\n[default_sect]\nactivate = 1\n"), std::string::npos);
  // Nothing but the three lines changes.
  std::string back = *out;
  back.replace(back.find(".include C:"), std::string(".include C:/Program Files/Ferrowyn Labs/Kryvane VM Controller/fipsmodule.cnf").size(), "# .include fipsmodule.cnf");
  back.replace(back.find("\nfips = fips_sect"), 17, "\n# fips = fips_sect");
  back.replace(back.find("\nactivate = 1"), 13, "\n# activate = 1");
  EXPECT_EQ(back, stock);
  Result<std::string> again = enableFIPSProvider(*out, "C:/Program Files/Ferrowyn Labs/Kryvane VM Controller/fipsmodule.cnf");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *out);
}

TEST(EnableFIPSProviderTest, Cases) {
  const std::string base = "# .include fipsmodule.cnf\n[p]\n# fips = fips_sect\n[d]\n# activate = 1\n";
  struct Case {
    const char* name;
    std::string in;
    std::string path;
    std::string want;  // text or "error: ..."
  };
  const Case cases[] = {
      {"plain", base, "/opt/k/fipsmodule.cnf",
       ".include /opt/k/fipsmodule.cnf\n[p]\nfips = fips_sect\n[d]\nactivate = 1\n"},
      {"CRLF kept on every line",
       "# .include fipsmodule.cnf\r\n[p]\r\n# fips = fips_sect\r\n# activate = 1\r\n", "/k/f.cnf",
       ".include /k/f.cnf\r\n[p]\r\nfips = fips_sect\r\nactivate = 1\r\n"},
      {"activate in two sections", base + "[e]\n# activate = 1", "/k/f.cnf",
       ".include /k/f.cnf\n[p]\nfips = fips_sect\n[d]\nactivate = 1\n[e]\nactivate = 1"},
      {"already enabled", ".include /k/f.cnf\nfips = fips_sect\nactivate = 1\n", "/k/f.cnf",
       ".include /k/f.cnf\nfips = fips_sect\nactivate = 1\n"},
      {"include of another path", ".include /other/f.cnf\n# fips = fips_sect\n# activate = 1\n", "/k/f.cnf",
       "error: openssl.cnf has no \"# .include fipsmodule.cnf\" line to enable"},
      {"no space after the hash", "# .include fipsmodule.cnf\n# fips = fips_sect\n#activate = 1\n", "/k/f.cnf",
       "error: openssl.cnf has no \"# activate = 1\" line to enable"},
      {"trailing blank", "# .include fipsmodule.cnf\n# fips = fips_sect \n# activate = 1\n", "/k/f.cnf",
       "error: openssl.cnf has no \"# fips = fips_sect\" line to enable"},
      {"indented", "# .include fipsmodule.cnf\n  # fips = fips_sect\n# activate = 1\n", "/k/f.cnf",
       "error: openssl.cnf has no \"# fips = fips_sect\" line to enable"},
      {"first missing pair is named", "", "/k/f.cnf",
       "error: openssl.cnf has no \"# .include fipsmodule.cnf\" line to enable"},
      {"special characters escaped", base, "/opt/$k#1/'a\"`b\\c/fipsmodule.cnf",
       ".include /opt/\\$k\\#1/\\'a\\\"\\`b\\\\c/fipsmodule.cnf\n[p]\nfips = fips_sect\n[d]\nactivate = 1\n"},
  };
  for (const Case& c : cases) {
    Result<std::string> out = enableFIPSProvider(c.in, c.path);
    EXPECT_EQ(out ? *out : "error: " + out.error().text(), c.want) << c.name;
  }
}

TEST(FIPSModeTest, WithoutProviderKeyGenerationFails) {
  // No FIPS provider is loaded in the test process: switching succeeds,
  // generating a key fails.
  ASSERT_TRUE(FIPSModeSet(true).isNil());
  Result<VMKeys> keys = generateVMKeys();
  Error probe = probeFIPS();
  ASSERT_TRUE(FIPSModeSet(false).isNil());

  ASSERT_FALSE(keys);
  EXPECT_TRUE(keys.error().text().starts_with("failed to generate RSA key: SSL errors: error:")) << keys.error();
  EXPECT_TRUE(probe.text().starts_with("failed to generate RSA key: SSL errors: ")) << probe;
  EXPECT_TRUE(generateVMKeys()) << "FIPS mode off again";
}

// An installation directory with the real openssl tool, the stand-in
// provider module as lib64/ossl-modules/fips.so and the shipped
// configuration files.
class FIPSInstallTest : public ::testing::Test {
 protected:
  FIPSInstallTest() : dir_("fips-install") {}
  void SetUp() override {
    if (platform::builtForWindows) {
      GTEST_SKIP() << "the installation is built from Linux parts (/usr/bin/openssl, the stand-in module as fips.so)";
    }
    fs::create_directories(dir().path() / "lib64" / "ossl-modules");
    fs::create_symlink("/usr/bin/openssl", dir().path() / "openssl");
    fs::copy_file(KRYVANE_FIPS_STANDIN, dir().path() / "lib64" / "ossl-modules" / "fips.so");
    fs::copy_file(kPackaging + "/openssl.cnf", dir().path() / "openssl.cnf");
    fs::copy_file(kPackaging + "/fipsinstall-no-config.cnf", dir().path() / "fipsinstall-no-config.cnf");
  }
  const TempDir& dir() const { return dir_; }

  // The probe helper in a process of its own, with the libraries'
  // configuration at `cnf`.
  platform::CombinedOutput probe(const fs::path& cnf, const std::vector<std::string>& args) const {
    std::vector<std::string> env = platform::withEnv(platform::environment(), "OPENSSL_CONF", cnf.string());
    env = platform::withEnv(env, "OPENSSL_MODULES", (dir().path() / "lib64" / "ossl-modules").string());
    // With the stand-in loaded, OpenSSL keeps some method caches of the
    // nested default provider until after the leak check runs at exit; those
    // are the stand-in's, not the program's.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env = platform::withEnv(env, "ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":detect_leaks=0");
    return platform::runCombinedOutputEnv(Context::background(), KRYVANE_FIPS_PROBE, args, "", env);
  }

 private:
  TempDir dir_;
};

TEST_F(FIPSInstallTest, InstallsAndKeysAreMadeByTheProvider) {
  // Before fips-install: FIPS on, no provider, key generation fails.
  platform::CombinedOutput before = probe(dir().path() / "openssl.cnf", {"probe"});
  EXPECT_FALSE(before.err.isNil());
  EXPECT_TRUE(before.output.starts_with("failed to generate RSA key: SSL errors: ")) << before.output;

  // A stale OPENSSL_CONF of the caller does not reach the tool.
  kryvane::platform::setEnv("OPENSSL_CONF", "/nonexistent/openssl.cnf");
  Error e = fipsInstall(dir().path().string());
  kryvane::platform::unsetEnv("OPENSSL_CONF");
  ASSERT_TRUE(e.isNil()) << e;
  std::string module = slurp(dir().path() / "fipsmodule.cnf");
  EXPECT_NE(module.find("[fips_sect]"), std::string::npos) << module;
  std::string cnf = slurp(dir().path() / "openssl.cnf");
  EXPECT_NE(cnf.find("\n.include " + configEscaper((dir().path() / "fipsmodule.cnf").string()) + "\n"),
            std::string::npos)
      << cnf;

  // Running it again is harmless.
  ASSERT_TRUE(fipsInstall(dir().path().string()).isNil());
  EXPECT_EQ(slurp(dir().path() / "openssl.cnf"), cnf);

  platform::CombinedOutput after = probe(dir().path() / "openssl.cnf", {"probe"});
  EXPECT_TRUE(after.err.isNil()) << after.err << "\n" << after.output;
  EXPECT_EQ(after.output, "<nil>\n");

  // Downloads are verified after the switch: signature checks work in FIPS mode.
  testing::PKI pki = testing::newPKI();
  const std::string data = "controller bytes";
  spit(dir().path() / "data", data);
  spit(dir().path() / "data.sig", pki.signatureFile(data));
  spit(dir().path() / "master.pem", pki.masterPEM());
  const std::vector<std::string> verify = {"verify", (dir().path() / "data").string(),
                                           (dir().path() / "data.sig").string(),
                                           (dir().path() / "master.pem").string()};
  platform::CombinedOutput checked = probe(dir().path() / "openssl.cnf", verify);
  EXPECT_EQ(checked.output, "<nil>\n");
  spit(dir().path() / "data", data + "!");
  platform::CombinedOutput tampered = probe(dir().path() / "openssl.cnf", verify);
  EXPECT_TRUE(tampered.output.starts_with("bad signature: ")) << tampered.output;
}

TEST_F(FIPSInstallTest, Failures) {
  const fs::path d = dir().path();
  // The module is missing: the tool fails and its output is kept.
  fs::rename(d / "lib64" / "ossl-modules" / "fips.so", d / "fips.so.away");
  Error noModule = fipsInstall(d.string());
  EXPECT_TRUE(noModule.text().starts_with("openssl fipsinstall: exit status 1\n")) << noModule;
  EXPECT_GT(noModule.text().size(), std::string("openssl fipsinstall: exit status 1\n").size());
  fs::rename(d / "fips.so.away", d / "lib64" / "ossl-modules" / "fips.so");

  // The tool is missing.
  fs::remove(d / "openssl");
  Error noTool = fipsInstall(d.string());
  EXPECT_TRUE(noTool.text().starts_with("openssl fipsinstall: exec: ")) << noTool;
  fs::create_symlink("/usr/bin/openssl", d / "openssl");

  // openssl.cnf without the lines stays as it was.
  std::string odd = "openssl_conf = openssl_init\n# fips = fips_sect\n";
  spit(d / "openssl.cnf", odd);
  EXPECT_EQ(fipsInstall(d.string()).text(), "openssl.cnf has no \"# .include fipsmodule.cnf\" line to enable");
  EXPECT_EQ(slurp(d / "openssl.cnf"), odd);

  // openssl.cnf is missing: the file system's error.
  fs::remove(d / "openssl.cnf");
  Error missing = fipsInstall(d.string());
  EXPECT_TRUE(missing.is(platform::errNotExist())) << missing;
  EXPECT_EQ(missing.text(), "open " + (d / "openssl.cnf").string() + ": no such file or directory");
}

}  // namespace
}  // namespace kryvane::trust
