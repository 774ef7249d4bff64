#include "trust/fips.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/buildtarget.h"
#include "platform/environ.h"
#include "platform/files.h"
#include "platform/opensslfiles.h"
#include "support/scopedenv.h"
#include "trust/signature.h"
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

// Writes the file, trying again for a while: on Windows a module that a
// just-ended process had loaded can stay locked for a moment after it ends.
void spit(const fs::path& p, std::string_view s) {
  for (int tries = 0; tries < 100; ++tries) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    if (f && (f << s) && (f.close(), !f.fail())) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "cannot write " << p;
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
  Result<std::string> out =
      enableFIPSProvider(stock, "C:/Program Files/Ferrowyn Labs/Kryvane VM Controller/fipsmodule.cnf");
  ASSERT_TRUE(out) << out.error();
  EXPECT_NE(out->find("\n.include C:/Program Files/Ferrowyn Labs/Kryvane VM Controller/fipsmodule.cnf\n"),
            std::string::npos);
  EXPECT_NE(out->find("\nfips = fips_sect\n"), std::string::npos);
  EXPECT_NE(out->find("\n[default_sect]\nactivate = 1\n"), std::string::npos);
  // Nothing but the three lines changes.
  std::string back = *out;
  back.replace(back.find(".include C:"),
               std::string(".include C:/Program Files/Ferrowyn Labs/Kryvane VM Controller/fipsmodule.cnf").size(),
               "# .include fipsmodule.cnf");
  back.replace(back.find("\nfips = fips_sect"), 17, "\n# fips = fips_sect");
  back.replace(back.find("\nactivate = 1"), 13, "\n# activate = 1");
  EXPECT_EQ(back, stock);
  Result<std::string> again =
      enableFIPSProvider(*out, "C:/Program Files/Ferrowyn Labs/Kryvane VM Controller/fipsmodule.cnf");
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
      {"CRLF kept on every line", "# .include fipsmodule.cnf\r\n[p]\r\n# fips = fips_sect\r\n# activate = 1\r\n",
       "/k/f.cnf", ".include /k/f.cnf\r\n[p]\r\nfips = fips_sect\r\nactivate = 1\r\n"},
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

// The real FIPS provider module, built by scripts/build-fips-module.
const std::string kFIPSModule = KRYVANE_FIPS_MODULE;
// The OpenSSL tool of the same build (Debian's on Linux, the cross-built
// openssl.exe on Windows).
const std::string kTool = KRYVANE_OPENSSL_TOOL;

// An installation directory with the real openssl tool, the real FIPS
// provider module as lib64/ossl-modules/fips.so (fips.dll) and the shipped
// configuration files.
class FIPSInstallTest : public ::testing::Test {
 protected:
  FIPSInstallTest() : dir_("fips-install") {}
  void SetUp() override {
    ASSERT_FALSE(kFIPSModule.empty()) << "no FIPS provider module: run scripts/build-fips-module (or set "
                                         "KRYVANE_FIPS_MODULE_DIR) and configure again";
    fs::create_directories(dir().path() / "lib64" / "ossl-modules");
    fs::copy_file(kTool, tool());
    fs::copy_file(kFIPSModule, module());
    fs::copy_file(kPackaging + "/openssl.cnf", dir().path() / "openssl.cnf");
    fs::copy_file(kPackaging + "/fipsinstall-no-config.cnf", dir().path() / "fipsinstall-no-config.cnf");
  }
  const TempDir& dir() const { return dir_; }
  fs::path module() const { return dir().path() / "lib64" / "ossl-modules" / std::string(platform::fipsModulePath[2]); }
  fs::path tool() const { return dir().path() / std::string(platform::opensslToolName); }

  // The probe helper in a process of its own, with the libraries'
  // configuration at `cnf`.
  platform::CombinedOutput probe(const fs::path& cnf, const std::vector<std::string>& args) const {
    std::vector<std::string> env = platform::withEnv(platform::environment(), "OPENSSL_CONF", cnf.string());
    env = platform::withEnv(env, "OPENSSL_MODULES", (dir().path() / "lib64" / "ossl-modules").string());
    platform::CombinedOutput out =
        platform::runCombinedOutputEnv(Context::background(), KRYVANE_FIPS_PROBE, args, "", env);
    // The probe's standard output is in text mode on Windows.
    for (size_t at = out.output.find("\r\n"); at != std::string::npos; at = out.output.find("\r\n", at)) {
      out.output.erase(at, 1);
    }
    return out;
  }
  platform::CombinedOutput probe(const std::vector<std::string>& args) const {
    return probe(dir().path() / "openssl.cnf", args);
  }

 private:
  TempDir dir_;
};

TEST_F(FIPSInstallTest, InstallsAndKeysAreMadeByTheProvider) {
  // Before fips-install: FIPS on, no provider, key generation fails.
  platform::CombinedOutput before = probe({"probe"});
  EXPECT_FALSE(before.err.isNil());
  EXPECT_TRUE(before.output.starts_with("failed to generate RSA key: SSL errors: ")) << before.output;

  // A stale OPENSSL_CONF of the caller does not reach the tool.
  Error e = [&] {
    testsupport::ScopedEnv env("OPENSSL_CONF", "/nonexistent/openssl.cnf");
    return fipsInstall(dir().path().string());
  }();
  ASSERT_TRUE(e.isNil()) << e;
  std::string moduleConfig = slurp(dir().path() / "fipsmodule.cnf");
  EXPECT_NE(moduleConfig.find("[fips_sect]"), std::string::npos) << moduleConfig;
  EXPECT_NE(moduleConfig.find("module-mac = "), std::string::npos) << moduleConfig;
  std::string cnf = slurp(dir().path() / "openssl.cnf");
  // OpenSSL reads the path with forward slashes on every system.
  std::string include = (dir().path() / "fipsmodule.cnf").string();
  std::replace(include.begin(), include.end(), '\\', '/');
  EXPECT_NE(cnf.find("\n.include " + configEscaper(include) + "\n"), std::string::npos) << cnf;

  // Running it again is harmless.
  ASSERT_TRUE(fipsInstall(dir().path().string()).isNil());
  EXPECT_EQ(slurp(dir().path() / "openssl.cnf"), cnf);

  platform::CombinedOutput after = probe({"probe"});
  EXPECT_TRUE(after.err.isNil()) << after.err << "\n" << after.output;
  EXPECT_EQ(after.output, "<nil>\n");

  // The key is made, encrypted and opened again inside the FIPS provider,
  // and what the provider does not approve is gone.
  platform::CombinedOutput keys = probe({"keys"});
  EXPECT_TRUE(keys.err.isNil()) << keys.output;
  EXPECT_TRUE(std::regex_match(keys.output, std::regex("key: RSA 2048 bits, signs in fips "
                                                       "\\(OpenSSL FIPS Provider 3\\.[0-9.]+\\)\n"
                                                       "MD5: refused\n<nil>\n")))
      << keys.output;

  // Downloads are verified after the switch: signature checks work in FIPS mode.
  testing::PKI pki = testing::newPKI();
  const std::string data = "controller bytes";
  spit(dir().path() / "data", data);
  spit(dir().path() / "data.sig", pki.signatureFile(data));
  spit(dir().path() / "master.pem", pki.masterPEM());
  const std::vector<std::string> verify = {"verify", (dir().path() / "data").string(),
                                           (dir().path() / "data.sig").string(),
                                           (dir().path() / "master.pem").string()};
  platform::CombinedOutput checked = probe(verify);
  EXPECT_EQ(checked.output, "<nil>\n");
  spit(dir().path() / "data", data + "!");
  platform::CombinedOutput tampered = probe(verify);
  EXPECT_TRUE(tampered.output.starts_with("bad signature: ")) << tampered.output;
}

TEST_F(FIPSInstallTest, ModuleChangedAfterInstallIsRefused) {
  ASSERT_TRUE(fipsInstall(dir().path().string()).isNil());
  ASSERT_EQ(probe({"probe"}).output, "<nil>\n");

  // One byte more at the module's end: the loader ignores it, the module's
  // integrity test at load fails, the provider stays out and no key can be
  // made in FIPS mode. (A byte changed within the code could make the
  // module crash its loader instead, as it does on Windows.)
  std::string bytes = slurp(module());
  bytes.push_back('\x01');
  spit(module(), bytes);
  platform::CombinedOutput changed = probe({"probe"});
  EXPECT_FALSE(changed.err.isNil());
  EXPECT_TRUE(changed.output.starts_with("failed to generate RSA key: SSL errors: ")) << changed.output;

  // fips-install again measures the module as it now is.
  ASSERT_TRUE(fipsInstall(dir().path().string()).isNil());
  EXPECT_EQ(probe({"probe"}).output, "<nil>\n");
}

TEST_F(FIPSInstallTest, Failures) {
  const fs::path d = dir().path();
  // The module is missing: the tool fails and its output is kept.
  fs::rename(module(), d / "fips.so.away");
  Error noModule = fipsInstall(d.string());
  EXPECT_TRUE(noModule.text().starts_with("openssl fipsinstall: exit status 1\n")) << noModule;
  EXPECT_GT(noModule.text().size(), std::string("openssl fipsinstall: exit status 1\n").size());
  fs::rename(d / "fips.so.away", module());

  // A file that is no provider module: the tool fails, nothing else changes.
  const std::string stock = slurp(d / "openssl.cnf");
  spit(module(), "not a module");
  Error notModule = fipsInstall(d.string());
  EXPECT_TRUE(notModule.text().starts_with("openssl fipsinstall: exit status 1\n")) << notModule;
  EXPECT_EQ(slurp(d / "openssl.cnf"), stock);
  // Removed first: MinGW's copy_file refuses to overwrite.
  fs::remove(module());
  fs::copy_file(kFIPSModule, module());

  // The tool is missing.
  fs::remove(tool());
  Error noTool = fipsInstall(d.string());
  EXPECT_TRUE(noTool.text().starts_with("openssl fipsinstall: exec: ")) << noTool;
  fs::copy_file(kTool, tool());

  // openssl.cnf without the lines stays as it was.
  std::string odd = "openssl_conf = openssl_init\n# fips = fips_sect\n";
  spit(d / "openssl.cnf", odd);
  EXPECT_EQ(fipsInstall(d.string()).text(), "openssl.cnf has no \"# .include fipsmodule.cnf\" line to enable");
  EXPECT_EQ(slurp(d / "openssl.cnf"), odd);

  // openssl.cnf is missing: the file system's error.
  fs::remove(d / "openssl.cnf");
  Error missing = fipsInstall(d.string());
  EXPECT_TRUE(missing.is(platform::errNotExist())) << missing;
  EXPECT_TRUE(missing.text().starts_with("open " + (d / "openssl.cnf").string() + ": ")) << missing;
  if (!platform::builtForWindows) {
    EXPECT_EQ(missing.text(), "open " + (d / "openssl.cnf").string() + ": no such file or directory");
  }
}

// Which signature algorithms a publisher may use, with FIPS mode off (the
// site configuration is checked before the switch) and on (the controller is
// checked after it). Master and intermediate share the issuing key; the
// signer holds an RSA key (the data signature is always RSA with SHA-256).
TEST_F(FIPSInstallTest, SignatureAlgorithmsWithFIPSModeOffAndOn) {
  ASSERT_TRUE(fipsInstall(dir().path().string()).isNil());
  const std::string data = "host = \"backend.example\"\n";
  spit(dir().path() / "data", data);

  constexpr const char* ok = "<nil>";
  constexpr const char* sha1 =
      "certificate could not be verified by parent: x509: cannot verify signature: insecure algorithm "
      "sha1With";
  constexpr const char* ecdsaSHA1 =
      "certificate could not be verified by parent: x509: cannot verify signature: insecure algorithm "
      "ecdsa-with-SHA1";
  struct Case {
    const char* name;
    const char* keyType;  // "RSA", "EC" or "ED25519"
    const char* curve;    // EC curve
    const EVP_MD* md;     // link digest (nullptr for Ed25519)
    std::string off;      // text, or the start of the text, of the outcome
    std::string on;
    int bits;  // RSA size
    bool pss;
  };
  const Case cases[] = {
      {"RSA 1024 SHA-1", "RSA", nullptr, EVP_sha1(), sha1, sha1, 1024, false},
      {"RSA 1024 SHA-256", "RSA", nullptr, EVP_sha256(), ok, ok, 1024, false},
      {"RSA 1024 SHA-512", "RSA", nullptr, EVP_sha512(), ok, ok, 1024, false},
      {"RSA 2048 SHA-1", "RSA", nullptr, EVP_sha1(), sha1, sha1, 2048, false},
      {"RSA 2048 SHA-256", "RSA", nullptr, EVP_sha256(), ok, ok, 2048, false},
      {"RSA 2048 SHA-512", "RSA", nullptr, EVP_sha512(), ok, ok, 2048, false},
      {"RSA 3072 SHA-1", "RSA", nullptr, EVP_sha1(), sha1, sha1, 3072, false},
      {"RSA 3072 SHA-256", "RSA", nullptr, EVP_sha256(), ok, ok, 3072, false},
      {"RSA 3072 SHA-512", "RSA", nullptr, EVP_sha512(), ok, ok, 3072, false},
      {"RSA 4096 SHA-1", "RSA", nullptr, EVP_sha1(), sha1, sha1, 4096, false},
      {"RSA 4096 SHA-256", "RSA", nullptr, EVP_sha256(), ok, ok, 4096, false},
      {"RSA 4096 SHA-512", "RSA", nullptr, EVP_sha512(), ok, ok, 4096, false},
      {"RSA-PSS 2048 SHA-256", "RSA", nullptr, EVP_sha256(), ok, ok, 2048, true},
      {"RSA-PSS 3072 SHA-512", "RSA", nullptr, EVP_sha512(), ok, ok, 3072, true},
      {"ECDSA P-256 SHA-1", "EC", "P-256", EVP_sha1(), ecdsaSHA1, ecdsaSHA1, 0, false},
      {"ECDSA P-256 SHA-256", "EC", "P-256", EVP_sha256(), ok, ok, 0, false},
      {"ECDSA P-384 SHA-384", "EC", "P-384", EVP_sha384(), ok, ok, 0, false},
      {"ECDSA P-521 SHA-512", "EC", "P-521", EVP_sha512(), ok, ok, 0, false},
      // Curves outside the module's approved set.
      {"ECDSA secp256k1 SHA-256", "EC", "secp256k1", EVP_sha256(), ok,
       "certificate could not be verified by parent: x509: cannot verify signature: algorithm unimplemented: "
       "ecdsa-with-SHA256 with a secp256k1 key is not available in FIPS mode: SSL errors: ",
       0, false},
      {"ECDSA brainpoolP256r1 SHA-256", "EC", "brainpoolP256r1", EVP_sha256(), ok,
       "certificate could not be verified by parent: x509: cannot verify signature: algorithm unimplemented: "
       "ecdsa-with-SHA256 with a brainpoolP256r1 key is not available in FIPS mode: SSL errors: ",
       0, false},
      {"Ed25519", "ED25519", nullptr, nullptr, ok, ok, 0, false},
  };

  std::map<int, ossl::PKeyPtr> rsaKeys;  // one key per size: generation is slow
  auto rsaKey = [&](int bits) -> EVP_PKEY* {
    ossl::PKeyPtr& k = rsaKeys[bits];
    if (!k) {
      k = testing::newRSAKey(bits);
    }
    return k.get();
  };
  for (const Case& c : cases) {
    ossl::PKeyPtr own;
    EVP_PKEY* issuer = nullptr;
    EVP_PKEY* signerKey = rsaKey(c.bits != 0 ? c.bits : 2048);
    if (std::string_view(c.keyType) == "RSA") {
      issuer = rsaKey(c.bits);
    } else {
      own = std::string_view(c.keyType) == "EC" ? testing::newECKey(c.curve) : testing::newEd25519Key();
      issuer = own.get();
    }
    testing::CertSpec ca;
    ca.digest = c.md;
    ca.pss = c.pss;
    ca.commonName = "Master";
    ossl::X509Ptr master = testing::makeCert(ca, issuer, nullptr, issuer);
    ca.commonName = "Intermediate";
    ossl::X509Ptr inter = testing::makeCert(ca, issuer, master.get(), issuer);
    testing::CertSpec leaf = ca;
    leaf.commonName = "Signer";
    leaf.ca = false;
    leaf.keyUsage = "critical,digitalSignature";
    ossl::X509Ptr signer = testing::makeCert(leaf, signerKey, inter.get(), issuer);
    const std::string sig = testing::pemBlock("SIGNATURE", testing::sign(signerKey, data)) +
                            testing::certPEM(signer.get()) + testing::certPEM(inter.get());
    spit(dir().path() / "data.sig", sig);
    spit(dir().path() / "master.pem", testing::certPEM(master.get()));

    ASSERT_TRUE(loadMasterCertificate(testing::certPEM(master.get())).isNil());
    std::string off = checkSignature(data, sig).text();
    platform::CombinedOutput run =
        probe({"verify", (dir().path() / "data").string(), (dir().path() / "data.sig").string(),
               (dir().path() / "master.pem").string()});
    std::string on = run.output.ends_with('\n') ? run.output.substr(0, run.output.size() - 1) : run.output;
    EXPECT_TRUE(off.starts_with(c.off)) << c.name << " with FIPS mode off: " << off;
    EXPECT_TRUE(on.starts_with(c.on)) << c.name << " with FIPS mode on: " << on;
  }
}

}  // namespace
}  // namespace kryvane::trust
