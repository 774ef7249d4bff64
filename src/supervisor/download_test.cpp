#include "supervisor/download.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "devbackend.h"
#include "nginx.h"
#include "tempdir.h"
#include "trust/signature.h"
#include "trust/testing/testpki.h"

namespace kryvane::supervisor {
namespace {

namespace fs = std::filesystem;
using testsupport::Nginx;
using testsupport::NginxOptions;
using testsupport::TempDir;
using testsupport::writeFile;

TEST(ControllerURL, FoldersAndCleaning) {
  struct Case {
    std::string release, subvariant, url;
  } cases[] = {
      {"", "gpu", "http://repo.example/amd64/windows/mingw64_gpu/controller.exe"},
      {"3.13", "", "http://repo.example/3.13/amd64/windows/mingw64/controller.exe"},
      {"3.13/../3.14/./", "", "http://repo.example/3.14/amd64/windows/mingw64/controller.exe"},
      {"../../x", "", "http://repo.example/x/amd64/windows/mingw64/controller.exe"},
      {"a b?c#d", "", "http://repo.example/a%20b%3Fc%23d/amd64/windows/mingw64/controller.exe"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(controllerURL("repo.example", "mingw64", "controller.exe", c.release, c.subvariant), c.url)
        << c.release;
  }
  EXPECT_EQ(siteConfigURL("repo.example", "toml"), "http://repo.example/config.toml");
}

class DownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new trust::testing::PKI(trust::testing::newPKI());
    ASSERT_FALSE(trust::loadMasterCertificate(pki_->masterPEM()));
  }
  static void TearDownTestSuite() { delete pki_; }

  void SetUp() override {
    httpCache().clear();
    NginxOptions o;
    o.root = repo_.path().string();
    o.serverConfig = R"(
      location /amd64/ { if (-f $document_root/fail-marker) { return 500; } }
      location /lm/ { etag off; }
      location /slow/ { limit_rate 4k; }
    )";
    nginx_ = std::make_unique<Nginx>(o);
    client_ = *http::Client::create();
  }

  // Publishes a file and its signature in the repository.
  void publish(const std::string& rel, const std::string& data, bool goodSignature = true) {
    writeFile(repo_.path() / rel, data);
    writeFile(repo_.path() / (rel + ".sig"), pki_->signatureFile(goodSignature ? data : data + "tampered"));
    // nginx's validators have one-second resolution: give each publication
    // its own modification time.
    auto when = fs::file_time_type::clock::now() + std::chrono::seconds(++published_);
    fs::last_write_time(repo_.path() / rel, when);
    fs::last_write_time(repo_.path() / (rel + ".sig"), when);
  }
  int published_ = 0;
  Repository repo() const { return {nginx_->hostPort(), "mingw64"}; }

  static trust::testing::PKI* pki_;
  TempDir repo_;
  TempDir work_;
  std::unique_ptr<Nginx> nginx_;
  http::Client client_ = *http::Client::create();
};
trust::testing::PKI* DownloadTest::pki_ = nullptr;

TEST_F(DownloadTest, ConditionalRefetchReusesTheCachedBytes) {
  publish("amd64/windows/mingw64/controller.exe", "MZ controller v1");
  const std::string bin = (work_.path() / "bin").string();
  auto first = downloadController(Context::background(), client_, repo(), "", "", bin);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(testsupport::readFile(*first), "MZ controller v1");
  EXPECT_EQ(fs::status(*first).permissions(), fs::perms(0755));

  auto second = downloadController(Context::background(), client_, repo(), "", "", bin);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(testsupport::readFile(*second), "MZ controller v1");

  auto log = nginx_->accessLog(4);
  ASSERT_EQ(log.size(), 4u);
  // First round unconditional, second round two conditional requests that
  // transfer no body.
  EXPECT_NE(log[0].find(" 200 "), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("\"-\" \"-\""), std::string::npos) << log[0];
  for (int i : {2, 3}) {
    EXPECT_NE(log[static_cast<size_t>(i)].find(" 304 0 \"\\x22"), std::string::npos) << log[static_cast<size_t>(i)];
  }
  const auto& entry = httpCache().entry(platformURL(repo(), "controller.exe", "", ""));
  EXPECT_FALSE(entry.ETag.empty());
}

TEST_F(DownloadTest, LastModifiedAloneGivesIfModifiedSince) {
  writeFile(repo_.path() / "lm" / "f", "data");
  const std::string url = "http://" + nginx_->hostPort() + "/lm/f";
  cachedFile entry;
  auto r1 = getHTTPIfModified(Context::background(), client_, url, entry);
  ASSERT_TRUE(r1.ok()) << r1.error();
  EXPECT_TRUE(*r1);
  EXPECT_TRUE(entry.ETag.empty());
  EXPECT_FALSE(entry.LastModified.empty());
  auto r2 = getHTTPIfModified(Context::background(), client_, url, entry);
  ASSERT_TRUE(r2.ok());
  EXPECT_FALSE(*r2);
  EXPECT_EQ(*entry.Data, "data");
  auto log = nginx_->accessLog(2);
  EXPECT_NE(log[1].find(" 304 0 \"-\" \"" + entry.LastModified + "\""), std::string::npos) << log[1];
}

TEST_F(DownloadTest, NotFoundEmptiesTheEntry) {
  publish("amd64/windows/mingw64/controller.exe", "MZ v1");
  const std::string bin = (work_.path() / "bin").string();
  ASSERT_TRUE(downloadController(Context::background(), client_, repo(), "", "", bin).ok());
  fs::remove(repo_.path() / "amd64/windows/mingw64/controller.exe");
  auto missing = downloadController(Context::background(), client_, repo(), "", "", bin);
  ASSERT_FALSE(missing.ok());
  const std::string url = platformURL(repo(), "controller.exe", "", "");
  EXPECT_EQ(missing.error().text(),
            "failed to prepare controller executable: unable to download file from '" + url + "': 404 file not found");
  EXPECT_TRUE(missing.error().is(errFileNotFound()));
  const auto& entry = httpCache().entry(url);
  EXPECT_TRUE(entry.ETag.empty() && entry.LastModified.empty() && entry.Data->empty());
  EXPECT_FALSE(fs::exists(bin + "/controller.exe"));

  publish("amd64/windows/mingw64/controller.exe", "MZ v2");
  auto again = downloadController(Context::background(), client_, repo(), "", "", bin);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(testsupport::readFile(*again), "MZ v2");
  auto log = nginx_->accessLog(5);
  ASSERT_EQ(log.size(), 5u);
  EXPECT_NE(log[2].find("GET /amd64/windows/mingw64/controller.exe 404"), std::string::npos) << log[2];
  EXPECT_NE(log[3].find(" 200 5 \"-\" \"-\""), std::string::npos) << log[3];  // unconditional again
}

TEST_F(DownloadTest, ServerErrorLeavesTheEntry) {
  publish("amd64/windows/mingw64/controller.exe", "MZ v1");
  const std::string url = platformURL(repo(), "controller.exe", "", "");
  ASSERT_TRUE(getHTTPCached(Context::background(), client_, url).ok());
  cachedFile before = httpCache().entry(url);
  writeFile(repo_.path() / "fail-marker", "");
  auto r = getHTTPCached(Context::background(), client_, url);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Server responsed with status code 500");
  const auto& after = httpCache().entry(url);
  EXPECT_EQ(after.ETag, before.ETag);
  EXPECT_EQ(*after.Data, "MZ v1");
  auto plain = getHTTP(Context::background(), client_, url);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().text(), "Server responded with status code 500");
}

TEST_F(DownloadTest, BadSignatureWritesNothing) {
  publish("3.13/amd64/windows/mingw64_gpu/controller.exe", "MZ evil", false);
  const std::string bin = (work_.path() / "bin").string();
  auto r = downloadController(Context::background(), client_, repo(), "3.13", "gpu", bin);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("failed to prepare controller executable: signature validation failed: ", 0), 0u)
      << r.error();
  ASSERT_TRUE(fs::exists(bin));
  EXPECT_TRUE(fs::is_empty(bin));
}

TEST_F(DownloadTest, OneDamagedAnswerWithTheRealETagIsNotPinnedInTheCache) {
  // The file is rewritten in place within the same second: damaged bytes
  // first, then the real ones, under one size and time and so one ETag, as
  // an answer injected on the plain-HTTP path would look.
  const std::string rel = "amd64/windows/mingw64/controller.exe";
  const std::string good = "MZ the real controller";
  std::string damaged = good;
  damaged[3] = 'X';
  publish(rel, good);
  const auto when = fs::last_write_time(repo_.path() / rel);
  writeFile(repo_.path() / rel, damaged);
  fs::last_write_time(repo_.path() / rel, when);
  const std::string bin = (work_.path() / "bin").string();
  auto first = downloadController(Context::background(), client_, repo(), "", "", bin);
  ASSERT_FALSE(first.ok());
  EXPECT_NE(first.error().text().find("signature validation failed"), std::string::npos) << first.error();
  const std::string url = platformURL(repo(), "controller.exe", "", "");
  EXPECT_TRUE(httpCache().entry(url).ETag.empty());
  EXPECT_TRUE(httpCache().entry(url + ".sig").ETag.empty());

  writeFile(repo_.path() / rel, good);
  fs::last_write_time(repo_.path() / rel, when);
  auto second = downloadController(Context::background(), client_, repo(), "", "", bin);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(testsupport::readFile(*second), good);
  auto log = nginx_->accessLog(4);
  ASSERT_EQ(log.size(), 4u);
  EXPECT_NE(log[2].find(" 200 "), std::string::npos) << log[2];  // unconditional, not 304
}

TEST_F(DownloadTest, BodiesBeyondTheirLimitsFail) {
  // A "signature" of 2 MiB is refused before it is read whole.
  publish("amd64/windows/mingw64/controller.exe", "MZ");
  writeFile(repo_.path() / "amd64/windows/mingw64/controller.exe.sig", std::string(2 << 20, 's'));
  const std::string url = platformURL(repo(), "controller.exe", "", "");
  auto r = downloadAndCheck(Context::background(), client_, url);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), fmt::format("unable to download file signature from '{}.sig': failed to read from "
                                          "response body: Get \"{}.sig\": response body exceeds 1048576 bytes",
                                          url, url));
  writeFile(repo_.path() / "config.toml", std::string(5 << 20, '#'));
  auto site = getHTTP(Context::background(), client_, siteConfigURL(nginx_->hostPort(), "toml"));
  ASSERT_FALSE(site.ok());
  EXPECT_NE(site.error().text().find("response body exceeds 4194304 bytes"), std::string::npos) << site.error();
}

TEST_F(DownloadTest, MissingSignatureIsReported) {
  writeFile(repo_.path() / "amd64/windows/mingw64/controller.exe", "MZ");
  const std::string url = platformURL(repo(), "controller.exe", "", "");
  auto r = downloadAndCheck(Context::background(), client_, url);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "unable to download file signature from '" + url + ".sig': 404 file not found");
}

TEST_F(DownloadTest, TransportFailuresNameTheURL) {
  auto r = getHTTP(Context::background(), client_, "http://127.0.0.1:1/config.toml");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("HTTP request to 'http://127.0.0.1:1/config.toml' failed: ", 0), 0u) << r.error();
  auto bad = getHTTP(Context::background(), client_, "http://");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text().rfind("Error generating request: ", 0), 0u) << bad.error();
}

TEST_F(DownloadTest, TruncatedBodyIsAReadFailure) {
  devbackend::Server s(devbackend::Options{});
  ASSERT_TRUE(s.start());
  s.addFault({.path = "/config.toml", .mode = "truncate", .status = 200, .body = "host = "});
  auto r = getHTTP(Context::background(), client_, "http://" + s.hostPort() + "/config.toml");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("failed to read from response body: ", 0), 0u) << r.error();
}

TEST_F(DownloadTest, CancelDuringASlowDownloadWritesNothing) {
  writeFile(repo_.path() / "slow/big", std::string(1 << 20, 'x'));
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c();
  });
  auto start = Clock::now();
  auto r = getHTTPCached(ctx, client_, "http://" + nginx_->hostPort() + "/slow/big");
  auto took = Clock::now() - start;
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().isStop()) << r.error();
  EXPECT_LT(took, std::chrono::milliseconds(400));
  EXPECT_TRUE(httpCache().entry("http://" + nginx_->hostPort() + "/slow/big").Data->empty());
}

}  // namespace
}  // namespace kryvane::supervisor
