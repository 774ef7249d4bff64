/*
 * Runs the site functions against local servers: nginx serves a temporary directory as the
 * repository host, and a development backend answers the preregistration and registration
 * requests. The address functions are tested on fixed lists, and the delay on a temporary
 * directory whose marker is given an artificial age. Error texts are compared in full where they
 * are stable, and by prefix or fragment where they hold library messages or ports.
 */
#include "supervisor/site.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "devbackend.h"
#include "platform/buildtarget.h"
#include "platform/files.h"
#include "support/nginx.h"
#include "support/scopedenv.h"
#include "support/tempdir.h"
#include "support/testpki.h"
#include "trust/signature.h"
#include "trust/testing/testpki.h"
#include "trust/vmkeys.h"

namespace kryvane::supervisor {
namespace {

namespace fs = std::filesystem;
using testsupport::Nginx;
using testsupport::NginxOptions;
using testsupport::TempDir;
using testsupport::writeFile;

// Shared by config() and the backend's setup calls: parameters or replies stored under another
// UUID would not be found for this VM.
const char* kUUID = "4c4c4544-0042-3510-8051-b7c04f564d32";

// Each literal must be a valid address, as the parse result is dereferenced directly.
std::vector<IPAddr> addrs(std::initializer_list<const char*> texts) {
  std::vector<IPAddr> out;
  for (const char* t : texts) {
    out.push_back(*IPAddr::parse(t));
  }
  return out;
}

TEST(GlobalUnicast, KeepsPrivateDropsLocal) {
  // Thirteen addresses go in and four come out. The list covers loopback, link-local, multicast
  // and unspecified addresses in both families plus the IPv4 broadcast, next to private and global
  // ones that must stay.
  auto kept =
      globalUnicast(addrs({"127.0.0.1", "169.254.10.1", "192.168.5.20", "0.0.0.0", "255.255.255.255", "224.0.0.1",
                           "10.1.2.3", "::1", "fe80::1", "ff02::1", "fd00::5", "2001:db8::1", "::"}));
  std::vector<std::string> texts;
  texts.reserve(kept.size());
  for (const auto& a : kept) {
    texts.push_back(a.text());
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"192.168.5.20", "10.1.2.3", "fd00::5", "2001:db8::1"}));
}

TEST(MatchingIPAddr, FirstInTheNetwork) {
  auto net = *parseCIDR("192.168.0.0/16");
  auto r = matchingIPAddr(globalUnicast(addrs({"169.254.10.1", "10.0.0.1", "192.168.5.20", "192.168.9.9"})), net);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->text(), "192.168.5.20");
  auto none = matchingIPAddr(addrs({"192.168.5.20"}), *parseCIDR("10.0.0.0/8"));
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().is(ErrNoMatchingIP()));
  // Checks only that the machine's interfaces can be listed. An empty list passes too, so the test
  // does not depend on the host's network.
  EXPECT_TRUE(GetPublicIPAddrs().ok());
}

// Holds one test PKI and one VM key for the whole suite, while each test gets its own backend,
// repository directory and nginx, so published files and stored replies do not leak between tests.
class SiteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new trust::testing::PKI(trust::testing::newPKI());
    // An Error is true when it holds a failure, so ASSERT_FALSE means success. checkSignature
    // takes no certificate argument, which is why the test root must be loaded before the first
    // configuration is fetched.
    ASSERT_FALSE(trust::loadMasterCertificate(pki_->masterPEM()));
    auto keys = trust::generateVMKeys();
    ASSERT_TRUE(keys.ok()) << keys.error();
    vmPublic_ = new trust::RSAPublicKey(keys->publicKey);
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete vmPublic_;
  }
  void SetUp() override {
    // The backend has to run before a test writes its hostPort() into a configuration.
    ASSERT_TRUE(backend_.start());
    NginxOptions o;
    o.root = repo_.path().string();
    nginx_ = std::make_unique<Nginx>(o);
  }
  // Publishes the text with its signature, replacing an earlier pair. With good set to false the
  // signature is made over the text plus "x", so it is well formed but belongs to other bytes.
  void publishConfig(const std::string& text, bool good = true) {
    writeFile(repo_.path() / "config.toml", text);
    writeFile(repo_.path() / "config.toml.sig", pki_->signatureFile(good ? text : text + "x"));
  }
  Result<SiteConfig> config() {
    return getConfig(Context::background(), *http::Client::create(), nginx_->hostPort(), kUUID);
  }
  static trust::testing::PKI* pki_;
  static trust::RSAPublicKey* vmPublic_;
  devbackend::Server backend_{devbackend::Options{}};
  TempDir repo_;
  std::unique_ptr<Nginx> nginx_;
};
trust::testing::PKI* SiteTest::pki_ = nullptr;
trust::RSAPublicKey* SiteTest::vmPublic_ = nullptr;

TEST_F(SiteTest, ConfigAndPreregParams) {
  // The [controller] table is not part of StubConfig. It is there to show that unknown keys
  // neither break the decoding nor vanish from the raw text.
  std::string text =
      fmt::format("host = \"{}\"\nnoTLS = true\nnetwork = \"10.0.0.0/8\"\n[controller]\nx = 1\n", backend_.hostPort());
  publishConfig(text);
  backend_.setPreregParams(kUUID, {{"controllerRelease", "3.13"}, {"controllerSubvariant", "gpu"}});
  auto site = config();
  ASSERT_TRUE(site.ok()) << site.error();
  EXPECT_EQ(site->stub.Host, backend_.hostPort());
  EXPECT_TRUE(site->stub.NoTLS);
  EXPECT_EQ(site->stub.Network, "10.0.0.0/8");
  EXPECT_EQ(site->raw.Format, "toml");
  EXPECT_EQ(site->raw.Data, text);  // other keys travel unchanged
  ASSERT_TRUE(site->prereg.has_value());
  EXPECT_EQ(site->prereg->ControllerRelease, "3.13");
  EXPECT_EQ(site->prereg->ControllerSubvariant, "gpu");
}

TEST_F(SiteTest, PreregFailureIsNotFatal) {
  publishConfig(fmt::format("host = \"{}\"\nnoTLS = true\n", backend_.hostPort()));
  auto site = config();  // the backend has no parameters for the VM: 404
  ASSERT_TRUE(site.ok()) << site.error();
  EXPECT_FALSE(site->prereg.has_value());
  publishConfig("network = \"10.0.0.0/8\"\n");  // no host at all
  auto noHost = config();
  ASSERT_TRUE(noHost.ok()) << noHost.error();
  EXPECT_FALSE(noHost->prereg.has_value());
  // getConfig only logs this error, so the function is called directly to see its text.
  auto direct = getPreregParams(Context::background(), noHost->stub, kUUID);
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().text(), "failed to initialize kryvane client: kryvane: no host specified for client");
}

TEST_F(SiteTest, ConfigFailures) {
  const std::string url = "http://" + nginx_->hostPort() + "/config.toml";
  // Nothing is published yet, so the first request, the one for the configuration itself, gets the
  // 404.
  auto missing = config();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(),
            "failed to obtain configuration file: failed to get configuration: 404 file not found");

  // Written without publishConfig so that the signature file is missing and the second request
  // fails.
  writeFile(repo_.path() / "config.toml", "host = \"x\"\n");
  auto noSig = config();
  ASSERT_FALSE(noSig.ok());
  EXPECT_EQ(noSig.error().text(),
            "failed to obtain configuration file: failed to get configuration signature: 404 file not found");

  publishConfig("host = \"x\"\n", false);
  auto tampered = config();
  ASSERT_FALSE(tampered.ok());
  // rfind with position 0 is a prefix test. The reason after the prefix comes from the signature
  // check and is left open.
  EXPECT_EQ(tampered.error().text().rfind(
                "failed to obtain configuration file: configuration signature validation failed: ", 0),
            0u)
      << tampered.error();

  // Correctly signed but not valid TOML, so the failure has to come from the decoder and not from
  // the signature check.
  publishConfig("host = [1,\n");
  auto broken = config();
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().text().rfind("failed to parse configuration file: ", 0), 0u) << broken.error();
}

TEST_F(SiteTest, RegistrationPicksTheAddressAndBuildsTheOwner) {
  StubConfig cfg{backend_.hostPort(), true, ""};
  // Stands in for the machine's real interfaces, so the chosen address is the same on every host.
  auto lister = [] { return Result<std::vector<IPAddr>>(globalUnicast(addrs({"169.254.10.1", "192.168.5.20"}))); };
  auto r = registerVM(Context::background(), cfg, kUUID, *vmPublic_, "1.4.0", lister);
  ASSERT_TRUE(r.ok()) << r.error();
  auto regs = backend_.registrations();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0]["ip"], "192.168.5.20");
  EXPECT_EQ(regs[0]["id"], kUUID);
  EXPECT_EQ(regs[0]["stubVersion"], "1.4.0");
  EXPECT_EQ(r->owner.ID, r->reply.OwnerID);
  EXPECT_EQ(r->owner.AccountName, "owner");
  EXPECT_EQ(r->owner.FullName, "Demo Owner");
  // Takes the stored DER back to a key and on to JSON, then compares it with the key the backend
  // handed out. Comparing parsed values keeps spacing and member order out of it.
  auto ownerKey = trust::RSAPublicFromDER(r->owner.PublicKeyDER);
  ASSERT_TRUE(ownerKey.ok()) << ownerKey.error();
  EXPECT_EQ(nlohmann::json::parse(trust::rsaPublicKeyToJSON(*ownerKey).dump()), backend_.ownerPublicKey());
}

TEST_F(SiteTest, RegistrationFailures) {
  auto lister = [] { return Result<std::vector<IPAddr>>(addrs({"192.168.5.20"})); };
  // Each case stops at a different step: no address in the network, a network without a prefix
  // length, and no backend host. The last one gets past the address search because its empty
  // network means the default.
  struct Case {
    StubConfig cfg;
    std::string text;
  } cases[] = {
      {{backend_.hostPort(), true, "10.0.0.0/8"},
       "failed to find address matching network '10.0.0.0/8': no matching IP address found"},
      {{backend_.hostPort(), true, "10.0.0.0"},
       "failed to parse IP network '10.0.0.0': invalid CIDR address: 10.0.0.0"},
      {{"", true, ""}, "failed to initialize kryvane client: kryvane: no host specified for client"},
  };
  for (const auto& c : cases) {
    auto r = registerVM(Context::background(), c.cfg, kUUID, *vmPublic_, "1", lister);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.text);
  }
  StubConfig ok{backend_.hostPort(), true, ""};
  // Registration is answered, but with a null key, which must count as a failure since no owner
  // record can be built from it.
  backend_.setRegistrationReply(kUUID, {{"ownerPublicKey", nullptr}});
  auto noKey = registerVM(Context::background(), ok, kUUID, *vmPublic_, "1", lister);
  ASSERT_FALSE(noKey.ok());
  EXPECT_EQ(noKey.error().text(), "VM registration failed: registration reply carries no owner public key");
  backend_.addFault(
      {.path = "/vm/internal/register", .status = 503, .body = R"({"error":"busy","message":"try later"})"});
  auto busy = registerVM(Context::background(), ok, kUUID, *vmPublic_, "1", lister);
  ASSERT_FALSE(busy.ok());
  // Only fragments are compared, because the URL between them holds a port that varies. The end of
  // the text shows that the body's message field is what gets reported.
  EXPECT_NE(busy.error().text().find("VM registration failed: Request failed with url: "), std::string::npos);
  EXPECT_NE(busy.error().text().find("with status: 503: try later"), std::string::npos) << busy.error();
}

TEST_F(SiteTest, RegistrationOverTLSTrustsTheSystemStore) {
  testsupport::TestCA ca("site CA");
  auto cert = ca.issue(testsupport::localhostSpec());
  devbackend::Server tlsBackend(devbackend::Options{.tlsCertPEM = cert.certPEM, .tlsKeyPEM = cert.keyPEM});
  ASSERT_TRUE(tlsBackend.start());
  TempDir d;
  writeFile(d.path() / "ca.pem", ca.certPEM());
  StubConfig cfg{tlsBackend.hostPort(), false, ""};
  auto lister = [] { return Result<std::vector<IPAddr>>(addrs({"192.168.5.20"})); };
  // Both calls use the same configuration and differ only in the certificates OpenSSL loads. This
  // one must come first, while the test CA is not yet known.
  auto untrusted = registerVM(Context::background(), cfg, kUUID, *vmPublic_, "1", lister);
  auto trusted = [&] {
    // OpenSSL reads its default CA file from this variable. The lambda limits the setting to the
    // one call.
    testsupport::ScopedEnv env("SSL_CERT_FILE", d.file("ca.pem"));
    return registerVM(Context::background(), cfg, kUUID, *vmPublic_, "1", lister);
  }();
  EXPECT_FALSE(untrusted.ok());
  EXPECT_TRUE(trusted.ok()) << trusted.error();
}

// Each test has its own directory, so it starts without a marker unless it creates one with
// ageMarker.
class DelayTest : public ::testing::Test {
 protected:
  std::string marker() const { return dir_.file(registrationDelayMarker); }
  // Sets the modification time back instead of waiting, since the age is all that
  // delayRegistration looks at.
  void ageMarker(std::chrono::seconds age) {
    writeFile(marker(), "");
    fs::last_write_time(marker(), fs::file_time_type::clock::now() - age);
  }
  // Runs the delay with a context cancelled after `after`; the time taken.
  std::pair<Error, Clock::duration> run(int64_t delay, std::chrono::milliseconds after) {
    auto [ctx, cancel] = withCancel(Context::background());
    std::thread t([c = cancel, after] {
      std::this_thread::sleep_for(after);
      c();
    });
    auto start = Clock::now();
    Error e = delayRegistration(ctx, dir_.path().string(), delay);
    // Taken before the join. Otherwise it would include the canceller's whole sleep, and a delay
    // that was skipped would look as long as `after`. The join itself is required, because
    // destroying a joinable std::thread ends the process.
    auto took = Clock::now() - start;
    t.join();
    return {e, took};
  }
  TempDir dir_;
};

TEST_F(DelayTest, NoDelayNoMarker) {
  EXPECT_FALSE(delayRegistration(Context::background(), dir_.path().string(), 0));
  EXPECT_FALSE(delayRegistration(Context::background(), dir_.path().string(), -5));
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(DelayTest, FirstBootWritesTheMarkerAndWaits) {
  // The delay is 120 seconds but the context ends after 150 milliseconds, so returning within 400
  // shows that the sleep reacts to the cancellation.
  auto [err, took] = run(120, std::chrono::milliseconds(150));
  EXPECT_TRUE(err.isStop()) << err;  // a stop ends the wait at once
  EXPECT_LT(took, std::chrono::milliseconds(400));
  ASSERT_TRUE(fs::exists(marker()));
  if (!platform::builtForWindows) {
    // Windows has no mode bits: the marker takes its folder's inherited ACL.
    EXPECT_EQ(fs::status(marker()).permissions(), fs::perms(0600));
  }
  EXPECT_EQ(fs::file_size(marker()), 0u);
  // A full wait returns nil.
  fs::remove(marker());
  // The marker left by the first run would still be fresh and skip the wait, hence its removal
  // just before.
  EXPECT_FALSE(delayRegistration(Context::background(), dir_.path().string(), 1));
}

TEST_F(DelayTest, RebootDuringTheDelaySkipsIt) {
  ageMarker(std::chrono::seconds(60));
  auto before = fs::last_write_time(marker());
  // The cancellation comes only after 2 seconds, so a return within 100 milliseconds without an
  // error means the wait was skipped, not interrupted.
  auto [err, took] = run(120, std::chrono::milliseconds(2000));
  EXPECT_FALSE(err) << err;
  EXPECT_LT(took, std::chrono::milliseconds(100));
  EXPECT_EQ(fs::last_write_time(marker()), before);  // untouched
}

TEST_F(DelayTest, StaleMarkerIsRewrittenAndTheFullDelayRuns) {
  // 600 seconds is beyond the 300 second limit, so the marker must be ignored.
  ageMarker(std::chrono::seconds(600));
  auto before = fs::last_write_time(marker());
  auto [err, took] = run(120, std::chrono::milliseconds(150));
  EXPECT_TRUE(err.isStop()) << err;
  // The lower bound sits under the 150 millisecond cancellation to allow for timing differences,
  // yet is long enough to prove that waiting had begun.
  EXPECT_GE(took, std::chrono::milliseconds(100));
  EXPECT_GT(fs::last_write_time(marker()), before);
}

TEST_F(DelayTest, UnwritableMarkerFails) {
  // The parent directory does not exist, so the marker cannot be written and the 5 second wait is
  // never started.
  const fs::path missing = dir_.path() / "no-such-dir";
  Error e = delayRegistration(Context::background(), missing.string(), 5);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e.isStop());
  const std::string path = (missing / "register-delay.marker").string();
  EXPECT_EQ(e.text().rfind("failed to write registration delay marker '" + path + "': ", 0), 0u) << e;
  // The cause must stay recognisable through the wrapping, so that callers can test for it and not
  // only read the text.
  EXPECT_TRUE(e.is(platform::errNotExist())) << e;
  EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
}  // namespace kryvane::supervisor
