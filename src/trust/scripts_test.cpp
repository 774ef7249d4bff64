// The publisher's tools: a development PKI and files signed with the
// openssl command-line tool verify with checkSignature.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/buildtarget.h"
#include "platform/environ.h"
#include "platform/process.h"
#include "trust/signature.h"

namespace kryvane::trust {
namespace {

namespace fs = std::filesystem;

const std::string kScripts = std::string(KRYVANE_SOURCE_DIR) + "/scripts/";

// Reads in binary mode, because signatures cover exact bytes and a translated line end would
// change them. A file that cannot be opened reads as empty.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

platform::CombinedOutput run(const std::string& script, const std::vector<std::string>& args) {
  return platform::runCombinedOutput(Context::background(), kScripts + script, args, "");
}

// Builds one PKI in a temporary directory for the whole suite and loads its master certificate
// again before each test. The tests share that directory, so each uses its own file name for what
// it signs.
class PublisherToolsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (platform::builtForWindows) return;  // see SetUp
    std::random_device rd;
    // The random suffix keeps test processes that run at the same time out of each other's
    // directory.
    dir_ = new fs::path(fs::temp_directory_path() / fmt::format("kryvane-pki-{:x}", rd()));
    platform::CombinedOutput r = run("dev-pki", {(*dir_ / "pki").string()});
    ASSERT_TRUE(r.err.isNil()) << r.err << r.output;
  }
  static void TearDownTestSuite() {
    // Still null where SetUpTestSuite returned early, so there is nothing to remove.
    if (dir_ == nullptr) return;
    // With an error code remove_all reports failure through ec instead of throwing, and a failed
    // clean-up does not fail the suite.
    std::error_code ec;
    fs::remove_all(*dir_, ec);
    delete dir_;
  }
  void SetUp() override {
    if (platform::builtForWindows) GTEST_SKIP() << "the publisher's scripts are Linux tools (bash, openssl)";
    // The master certificate is process-wide state that checkSignature reads, so it has to be in
    // place before a test body runs.
    ASSERT_TRUE(loadMasterCertificate(slurp(pki("master.pem"))).isNil());
  }
  static std::string pki(const char* name) { return (*dir_ / "pki" / name).string(); }
  static fs::path* dir_;
};
fs::path* PublisherToolsTest::dir_ = nullptr;

TEST_F(PublisherToolsTest, DevPKIIsIdempotent) {
  std::string master = slurp(pki("master.pem"));
  platform::CombinedOutput r = run("dev-pki", {(*dir_ / "pki").string()});
  ASSERT_TRUE(r.err.isNil()) << r.output;
  // A second run over the same directory must keep the existing master, or everything signed under
  // it would stop verifying.
  EXPECT_EQ(slurp(pki("master.pem")), master);
  EXPECT_NE(slurp(pki("master.key")).find("PRIVATE KEY"), std::string::npos);
}

TEST_F(PublisherToolsTest, SignedFilesVerify) {
  const fs::path file = *dir_ / "config.toml";
  // The mixed line ends are deliberate: binary mode writes \r\n and \n as given, and the signature
  // has to hold for precisely those bytes.
  std::ofstream(file, std::ios::binary) << "host = \"backend.example\"\r\nnoTLS = false\n";
  struct Case {
    const char* name;
    std::vector<std::string> keyAndChain;
    bool ok;
  };
  // Without certificates checkSignature uses the master certificate as signer, so the master key
  // alone verifies and the signer key alone does not. When master.pem is also in the file, the
  // loaded master is appended after it, and the last link checks that certificate against itself.
  const Case cases[] = {
      {"signer and chain", {pki("signer.key"), pki("chain.pem")}, true},
      {"signer, chain and master", {pki("signer.key"), pki("chain.pem"), pki("master.pem")}, true},
      {"separate certificate files", {pki("signer.key"), pki("signer.pem"), pki("intermediate.pem")}, true},
      {"master key alone", {pki("master.key")}, true},
      {"signer key without chain", {pki("signer.key")}, false},
  };
  for (const Case& c : cases) {
    // Removes the previous case's signature, so a run that wrote none could not pass with the old
    // file.
    fs::remove(file.string() + ".sig");
    std::vector<std::string> args = {file.string()};
    args.insert(args.end(), c.keyAndChain.begin(), c.keyAndChain.end());
    platform::CombinedOutput r = run("openssl_sign.sh", args);
    // Signing has to succeed in every case, including the one expected to fail; there it is
    // checkSignature that must refuse the result.
    ASSERT_TRUE(r.err.isNil()) << c.name << ": " << r.output;
    Error e = checkSignature(slurp(file), slurp(file.string() + ".sig"));
    EXPECT_EQ(e.isNil(), c.ok) << c.name << ": " << e;
  }
}

TEST_F(PublisherToolsTest, SignerRefusesMistakes) {
  const fs::path file = *dir_ / "controller.exe";
  std::ofstream(file, std::ios::binary) << "MZ\x90";
  // A chain file holding a private key would publish it.
  platform::CombinedOutput withKey = run("openssl_sign.sh", {file.string(), pki("signer.key"), pki("signer.key")});
  EXPECT_FALSE(withKey.err.isNil());
  EXPECT_NE(withKey.output.find("holds a private key"), std::string::npos) << withKey.output;
  // A key that does not belong to the first certificate.
  platform::CombinedOutput wrongKey =
      run("openssl_sign.sh", {file.string(), pki("intermediate.key"), pki("chain.pem")});
  EXPECT_FALSE(wrongKey.err.isNil());
  // A refused run must leave no signature behind. The check works because no other test signs a
  // file of this name.
  EXPECT_FALSE(fs::exists(file.string() + ".sig"));
}

// The FIPS module cache: --print names the newest complete build and never
// builds anything.
TEST(FIPSModuleScriptTest, PrintPicksTheNewestCompleteBuild) {
  if (platform::builtForWindows) GTEST_SKIP() << "build-fips-module is a Linux tool (bash)";
  std::random_device rd;
  const fs::path cache = fs::temp_directory_path() / fmt::format("kryvane-fips-cache-{:x}", rd());
  auto print = [&] {
    return platform::runCombinedOutputEnv(
        Context::background(), kScripts + "build-fips-module", {"--print"}, "",
        platform::withEnv(platform::environment(), "KRYVANE_FIPS_CACHE", cache.string()));
  };
  // The cache directory does not exist yet, so this call covers the empty case and its error text.
  platform::CombinedOutput none = print();
  EXPECT_FALSE(none.err.isNil());
  EXPECT_NE(none.output.find("no FIPS module in " + cache.string()), std::string::npos) << none.output;

  struct Build {
    const char* version;
    bool complete;
  };
  // 3.0.9 sorts after 3.0.22 as text, so picking 3.0.22 shows that versions are compared as
  // numbers. 3.0.30 is newer still but has no "complete" file and must be passed over.
  for (const Build& b : {Build{"3.0.9", true}, Build{"3.0.22", true}, Build{"3.0.30", false}}) {
    fs::path d = cache / (std::string("openssl-") + b.version);
    fs::create_directories(d);
    std::ofstream(d / "fips.so") << "module";
    if (b.complete) {
      // The temporary stream creates an empty file and closes it at once; its presence alone marks
      // the build as finished.
      std::ofstream(d / "complete");
    }
  }
  platform::CombinedOutput found = print();
  EXPECT_TRUE(found.err.isNil()) << found.output;
  // The output must be the directory and one newline, with nothing else printed around it.
  EXPECT_EQ(found.output, (cache / "openssl-3.0.22").string() + "\n") << "3.0.30 never finished";
  std::error_code ec;
  fs::remove_all(cache, ec);
}

}  // namespace
}  // namespace kryvane::trust
