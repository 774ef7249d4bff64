/*
 * Runs the repository downloads against a real nginx serving a temporary document root, and checks
 * both the results and the requests in its access log. A test publishes a file with its signature,
 * downloads it one or more times, and then compares returned paths, error texts, cache entries and
 * folders. The cache is process-wide, so the fixtures clear it before a test and the spilling
 * fixture also switches spilling off afterwards. The first fixture keeps bodies in memory, while
 * the one derived from it repeats the work with bodies in files. The last part needs Linux, as it
 * measures resident memory and limits the size of written files.
 */
#include "supervisor/download.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "devbackend.h"
#include "platform/buildtarget.h"
#include "platform/checkprobes.h"
#include "support/links.h"
#include "support/nginx.h"
#include "support/tempdir.h"
#include "trust/signature.h"
#include "trust/testing/testpki.h"

namespace kryvane::supervisor {
namespace {

namespace fs = std::filesystem;
using testsupport::Nginx;
using testsupport::NginxOptions;
using testsupport::TempDir;
using testsupport::writeFile;

// The release is split at its slashes like the rest of the path. In "3.13/../3.14/./" the ".."
// removes "3.13", and "." and the empty last segment are dropped, which leaves "3.14". In
// "../../x" there is nothing to remove, so both ".." vanish and the path cannot climb above the
// host. Blank, "?" and "#" become %20, %3F and %23, so a release cannot start a query or a
// fragment.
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
    EXPECT_EQ(controllerURL("repo.example", "mingw64", "controller.exe", c.release, c.subvariant), c.url) << c.release;
  }
  EXPECT_EQ(siteConfigURL("repo.example", "toml"), "http://repo.example/config.toml");
}

// Gives each test its own server, repository, work folder and client; only the test keys are
// shared by the suite.
class DownloadTest : public ::testing::Test {
 protected:
  // Makes the keys once per suite and installs their master certificate for the signature checks.
  // The load returns an Error that is true on failure, hence ASSERT_FALSE. A derived fixture
  // inherits this function, so its suite makes and loads keys of its own after the previous suite
  // deleted theirs.
  static void SetUpTestSuite() {
    pki_ = new trust::testing::PKI(trust::testing::newPKI());
    ASSERT_FALSE(trust::loadMasterCertificate(pki_->masterPEM()));
  }
  static void TearDownTestSuite() { delete pki_; }

  // The cache outlives a test, so leftover entries would make a first request conditional and
  // upset the request counts below.
  void SetUp() override {
    httpCache().clear();
    NginxOptions o;
    o.root = repo_.path().string();
    // Three behaviours are chosen by path: /amd64/ answers 500 while a file named fail-marker
    // exists in the root, /lm/ sends no ETag and so leaves Last-Modified as the only validator,
    // and /slow/ sends 4 KiB a second.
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
    // A bad signature is one made over other bytes (the data plus "tampered"), so it is the check
    // against the digest that has to refuse it.
    writeFile(repo_.path() / (rel + ".sig"), pki_->signatureFile(goodSignature ? data : data + "tampered"));
    // nginx's validators have one-second resolution: give each publication
    // its own modification time.
    auto when = fs::file_time_type::clock::now() + std::chrono::seconds(++published_);
    // The counter puts the first publication one second ahead of the clock, the second two
    // seconds, and so on. nginx builds its ETag from time and size, so even equal bytes published
    // again count as new.
    fs::last_write_time(repo_.path() / rel, when);
    fs::last_write_time(repo_.path() / (rel + ".sig"), when);
  }
  int published_ = 0;
  Repository repo() const { return {nginx_->hostPort(), "mingw64"}; }

  // downloadController into work_, removing the last download's folder.
  Result<std::string> download(const std::string& release = "", const std::string& subvariant = "") {
    // previous_ changes only on success. After a failed download it still names a folder that is
    // already gone, and the next call passes it again, so removing a missing folder has to
    // succeed.
    auto r = downloadController(Context::background(), client_, repo(), release, subvariant, work_.path().string(),
                                previous_);
    if (r.ok()) {
      previous_ = fs::path(*r).parent_path().string();
    }
    return r;
  }
  // The folders downloads made in work_.
  [[nodiscard]] std::vector<fs::path> binFolders() const {
    // Directory order is unspecified, so callers compare the result with no more than one expected
    // folder. The prefix test skips other things that tests put into work_.
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(work_.path())) {
      if (e.path().filename().string().rfind("bin-", 0) == 0) {
        out.push_back(e.path());
      }
    }
    return out;
  }
  // Empty until a download succeeds, which tells downloadController that there is nothing to
  // remove.
  std::string previous_;

  static trust::testing::PKI* pki_;
  // Members are destroyed in reverse order, so the server declared below goes before the folder it
  // serves.
  TempDir repo_;
  TempDir work_;
  std::unique_ptr<Nginx> nginx_;
  http::Client client_ = *http::Client::create();
};
trust::testing::PKI* DownloadTest::pki_ = nullptr;

// A link planted in the last controller's folder goes with the folder;
// what it points at is never touched.
TEST_F(DownloadTest, ALinkInTheControllerDirectoryIsRemovedNotFollowed) {
  publish("amd64/windows/mingw64/controller.exe", "MZ controller v1");
  auto first = download();
  ASSERT_TRUE(first.ok()) << first.error();
  const fs::path bin = fs::path(*first).parent_path();
  const fs::path outside = work_.path() / "outside";
  fs::create_directories(outside);
  testsupport::writeFile((outside / "keep").string(), "precious");
  // The link is put inside the folder that the next download() passes as `previous`, so the tree
  // removal meets it.
  std::string why = testsupport::makeSymlink(outside.string(), (bin / "planted").string(), true);
  if (!why.empty() && platform::builtForWindows) {
    GTEST_SKIP() << "this Wine makes no directory symbolic link: " << why;
  }
  ASSERT_EQ(why, "");
  // A link that leads nowhere could not show whether the removal follows links, so the test is
  // skipped rather than passed.
  if (!fs::exists(bin / "planted" / "keep") && platform::builtForWindows) {
    GTEST_SKIP() << "CreateSymbolicLinkW succeeds under this Wine, but no link leads anywhere";
  }
  auto r = download();
  ASSERT_TRUE(r.ok()) << r.error();
  // symlink_status looks at the name itself, so a dangling link left under this name would count
  // as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(bin)));
  EXPECT_EQ(testsupport::readFile((outside / "keep").string()), "precious");
}

// Each download's controller gets a folder made for it alone; the last
// one's folder goes first, and a download that fails leaves none.
TEST_F(DownloadTest, EachDownloadHasAFreshFolder) {
  publish("amd64/windows/mingw64/controller.exe", "MZ controller v1");
  auto first = download();
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(binFolders(), std::vector<fs::path>{fs::path(*first).parent_path()});
  auto second = download();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_NE(fs::path(*second).parent_path(), fs::path(*first).parent_path());
  EXPECT_EQ(binFolders(), std::vector<fs::path>{fs::path(*second).parent_path()});
  EXPECT_EQ(testsupport::readFile(*second), "MZ controller v1");

  // The next request gets a 404. The previous folder is removed before the request and a new one
  // is made only after verification, so no folder is left.
  fs::remove(repo_.path() / "amd64/windows/mingw64/controller.exe");
  ASSERT_FALSE(download().ok());
  EXPECT_TRUE(binFolders().empty());
}

TEST_F(DownloadTest, ConditionalRefetchReusesTheCachedBytes) {
  publish("amd64/windows/mingw64/controller.exe", "MZ controller v1");
  auto first = download();
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(testsupport::readFile(*first), "MZ controller v1");
  if (!platform::builtForWindows) {
    // Windows has no mode bits: a program is what its name says it is.
    EXPECT_EQ(fs::status(*first).permissions(), fs::perms(0755));
  }

  auto second = download();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(testsupport::readFile(*second), "MZ controller v1");

  auto log = nginx_->accessLog(4);
  ASSERT_EQ(log.size(), 4u);
  // First round unconditional, second round two conditional requests that
  // transfer no body.
  EXPECT_NE(log[0].find(" 200 "), std::string::npos) << log[0];
  // The two quoted fields are the If-None-Match and If-Modified-Since the server received; "-"
  // means the header was absent.
  EXPECT_NE(log[0].find("\"-\" \"-\""), std::string::npos) << log[0];
  for (int i : {2, 3}) {
    // nginx logs a quote character inside a value as \x22, so this matches a 304 with no body
    // whose If-None-Match began with a quoted ETag.
    EXPECT_NE(log[static_cast<size_t>(i)].find(" 304 0 \"\\x22"), std::string::npos) << log[static_cast<size_t>(i)];
  }
  // A 304 returns before the entry is touched, so the validators survive for the next round.
  const auto& entry = httpCache().entry(platformURL(repo(), "controller.exe", "", ""));
  EXPECT_FALSE(entry.ETag.empty());
}

TEST_F(DownloadTest, LastModifiedAloneGivesIfModifiedSince) {
  writeFile(repo_.path() / "lm" / "f", "data");
  const std::string url = "http://" + nginx_->hostPort() + "/lm/f";
  cachedFile entry;
  // The entry is a local one: this function works on whatever entry it is given, and the shared
  // cache is not involved.
  auto r1 = getHTTPIfModified(Context::background(), client_, url, entry);
  ASSERT_TRUE(r1.ok()) << r1.error();
  EXPECT_TRUE(*r1);
  EXPECT_TRUE(entry.ETag.empty());
  EXPECT_FALSE(entry.LastModified.empty());
  auto r2 = getHTTPIfModified(Context::background(), client_, url, entry);
  ASSERT_TRUE(r2.ok());
  EXPECT_FALSE(*r2);
  auto view = entry.Data->view();
  ASSERT_TRUE(view.ok()) << view.error();
  EXPECT_EQ(view->bytes, "data");
  auto log = nginx_->accessLog(2);
  // The first field is "-" because no ETag was stored; the date goes back exactly as the server
  // sent it.
  EXPECT_NE(log[1].find(" 304 0 \"-\" \"" + entry.LastModified + "\""), std::string::npos) << log[1];
}

TEST_F(DownloadTest, NotFoundEmptiesTheEntry) {
  publish("amd64/windows/mingw64/controller.exe", "MZ v1");
  ASSERT_TRUE(download().ok());
  fs::remove(repo_.path() / "amd64/windows/mingw64/controller.exe");
  auto missing = download();
  ASSERT_FALSE(missing.ok());
  const std::string url = platformURL(repo(), "controller.exe", "", "");
  // Each layer adds its prefix to the error below it, and is() still finds the 404 sentinel
  // beneath both wraps, as checked next.
  EXPECT_EQ(missing.error().text(),
            "failed to prepare controller executable: unable to download file from '" + url + "': 404 file not found");
  EXPECT_TRUE(missing.error().is(errFileNotFound()));
  const auto& entry = httpCache().entry(url);
  // The request works on a copy of the entry, so downloadAndCheck's helper has to empty the cached
  // one explicitly. If the old ETag stayed, a file that came back unchanged could be answered with
  // a 304.
  EXPECT_TRUE(entry.ETag.empty() && entry.LastModified.empty() && entry.Data->empty());
  EXPECT_TRUE(binFolders().empty());

  publish("amd64/windows/mingw64/controller.exe", "MZ v2");
  auto again = download();
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(testsupport::readFile(*again), "MZ v2");
  // Five requests, not six: two for the first download, one for the 404, after which no signature
  // is asked for, and two for the last.
  auto log = nginx_->accessLog(5);
  ASSERT_EQ(log.size(), 5u);
  EXPECT_NE(log[2].find("GET /amd64/windows/mingw64/controller.exe 404"), std::string::npos) << log[2];
  EXPECT_NE(log[3].find(" 200 5 \"-\" \"-\""), std::string::npos) << log[3];  // unconditional again
}

TEST_F(DownloadTest, ServerErrorLeavesTheEntry) {
  publish("amd64/windows/mingw64/controller.exe", "MZ v1");
  const std::string url = platformURL(repo(), "controller.exe", "", "");
  ASSERT_TRUE(getHTTPCached(Context::background(), client_, url).ok());
  // The copy shares the body through its shared_ptr and keeps the ETag for comparison after the
  // failure.
  cachedFile before = httpCache().entry(url);
  writeFile(repo_.path() / "fail-marker", "");
  auto r = getHTTPCached(Context::background(), client_, url);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Server responsed with status code 500");
  const auto& after = httpCache().entry(url);
  EXPECT_EQ(after.ETag, before.ETag);
  auto view = after.Data->view();
  ASSERT_TRUE(view.ok()) << view.error();
  EXPECT_EQ(view->bytes, "MZ v1");
  // getHTTP makes its request without looking at the cache, so the good entry does not hide the
  // server's error.
  auto plain = getHTTP(Context::background(), client_, url);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().text(), "Server responded with status code 500");
}

TEST_F(DownloadTest, BadSignatureWritesNothing) {
  publish("3.13/amd64/windows/mingw64_gpu/controller.exe", "MZ evil", false);
  // Both answers are fresh, so the failure is final at the first attempt, and the bin- folder is
  // not yet made at that point.
  auto r = download("3.13", "gpu");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("failed to prepare controller executable: signature validation failed: ", 0), 0u)
      << r.error();
  EXPECT_TRUE(binFolders().empty());
}

TEST_F(DownloadTest, OneDamagedAnswerWithTheRealETagIsNotPinnedInTheCache) {
  // The file is rewritten in place within the same second: damaged bytes
  // first, then the real ones, under one size and time and so one ETag, as
  // an answer injected on the plain-HTTP path would look.
  const std::string rel = "amd64/windows/mingw64/controller.exe";
  const std::string good = "MZ the real controller";
  std::string damaged = good;
  // Index 3 is the "t" of "the". Replacing one character keeps the length at 22 bytes, which the
  // equal ETag depends on.
  damaged[3] = 'X';
  publish(rel, good);
  const auto when = fs::last_write_time(repo_.path() / rel);
  writeFile(repo_.path() / rel, damaged);
  fs::last_write_time(repo_.path() / rel, when);
  auto first = download();
  ASSERT_FALSE(first.ok());
  EXPECT_NE(first.error().text().find("signature validation failed"), std::string::npos) << first.error();
  const std::string url = platformURL(repo(), "controller.exe", "", "");
  // Verification failed before the pair was stored, so these lookups find entries without
  // validators. Had the damaged bytes been stored with this ETag, the server would answer 304 for
  // the real file.
  EXPECT_TRUE(httpCache().entry(url).ETag.empty());
  EXPECT_TRUE(httpCache().entry(url + ".sig").ETag.empty());

  writeFile(repo_.path() / rel, good);
  fs::last_write_time(repo_.path() / rel, when);
  auto second = download();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(testsupport::readFile(*second), good);
  auto log = nginx_->accessLog(4);
  ASSERT_EQ(log.size(), 4u);
  EXPECT_NE(log[2].find(" 200 "), std::string::npos) << log[2];  // unconditional, not 304
}

TEST_F(DownloadTest, BodiesBeyondTheirLimitsFail) {
  // A "signature" of 2 MiB is refused before it is read whole.
  publish("amd64/windows/mingw64/controller.exe", "MZ");
  // 2 MiB is 2097152 bytes, twice signatureLimit. The controller itself arrives first and is
  // within its own limit, so the error names the .sig URL.
  writeFile(repo_.path() / "amd64/windows/mingw64/controller.exe.sig", std::string(2 << 20, 's'));
  const std::string url = platformURL(repo(), "controller.exe", "", "");
  auto r = downloadAndCheck(Context::background(), client_, url);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), fmt::format("unable to download file signature from '{}.sig': failed to read from "
                                          "response body: Get \"{}.sig\": response body exceeds 1048576 bytes",
                                          url, url));
  // 5 MiB exceeds the 4 MiB that getHTTP accepts when the caller gives no limit.
  writeFile(repo_.path() / "config.toml", std::string(5 << 20, '#'));
  auto site = getHTTP(Context::background(), client_, siteConfigURL(nginx_->hostPort(), "toml"));
  ASSERT_FALSE(site.ok());
  EXPECT_NE(site.error().text().find("response body exceeds 4194304 bytes"), std::string::npos) << site.error();
}

TEST_F(DownloadTest, MissingSignatureIsReported) {
  // Written directly rather than through publish(), so that no .sig file exists.
  writeFile(repo_.path() / "amd64/windows/mingw64/controller.exe", "MZ");
  const std::string url = platformURL(repo(), "controller.exe", "", "");
  auto r = downloadAndCheck(Context::background(), client_, url);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "unable to download file signature from '" + url + ".sig': 404 file not found");
}

TEST_F(DownloadTest, TransportFailuresNameTheURL) {
  // The connection fails before any headers arrive, which selects the message naming the URL
  // instead of the one about reading the body.
  auto r = getHTTP(Context::background(), client_, "http://127.0.0.1:1/config.toml");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("HTTP request to 'http://127.0.0.1:1/config.toml' failed: ", 0), 0u) << r.error();
  // A URL without a host is refused by the URL check, before a request is sent.
  auto bad = getHTTP(Context::background(), client_, "http://");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text().rfind("Error generating request: ", 0), 0u) << bad.error();
}

TEST_F(DownloadTest, TruncatedBodyIsAReadFailure) {
  devbackend::Server s(devbackend::Options{});
  ASSERT_TRUE(s.start());
  // The answer breaks off after its headers, so the failure is reported as one of reading the body
  // and not of the request.
  s.addFault({.path = "/config.toml", .mode = "truncate", .status = 200, .body = "host = "});
  auto r = getHTTP(Context::background(), client_, "http://" + s.hostPort() + "/config.toml");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("failed to read from response body: ", 0), 0u) << r.error();
}

TEST_F(DownloadTest, CancelDuringASlowDownloadWritesNothing) {
  // 1 MiB at 4 KiB a second would take about 256 seconds, so a cancel after 300 ms falls well
  // inside the transfer.
  writeFile(repo_.path() / "slow/big", std::string(1 << 20, 'x'));
  auto [ctx, cancel] = withCancel(Context::background());
  // The init-capture copies `cancel`, as C++17 does not let a lambda capture a structured binding
  // by name.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c();
  });
  auto start = Clock::now();
  auto r = getHTTPCached(ctx, client_, "http://" + nginx_->hostPort() + "/slow/big");
  auto took = Clock::now() - start;
  // Joined before the assertions: a fatal one returns from the test, and destroying a joinable
  // thread ends the process.
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().isStop()) << r.error();
  // About 100 ms is left for the cancel to take effect after the 300 ms wait.
  EXPECT_LT(took, std::chrono::milliseconds(400));
  // getHTTPCached made the entry before sending, so it exists with its default empty body.
  EXPECT_TRUE(httpCache().entry("http://" + nginx_->hostPort() + "/slow/big").Data->empty());
}

}  // namespace
}  // namespace kryvane::supervisor

namespace kryvane::supervisor {
namespace {

// The cache while a run lasts: bodies in files of the run's directory.
class SpillTest : public DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    // Set after the base SetUp. Responses received from here on go into files of spill_.
    httpCache().spillTo(spill_.path().string());
  }
  // Dropping the entries deletes their files while spill_ still exists, and clearing the directory
  // returns the process-wide cache to memory for later suites.
  void TearDown() override { httpCache().endSpill(); }

  [[nodiscard]] std::vector<fs::path> spillFiles() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(spill_.path())) {
      out.push_back(e.path());
    }
    return out;
  }
  // Finds the entry of a download without release or subvariant; the cache key is the full URL, so
  // other downloads have other entries.
  const cachedFile& controllerEntry() { return httpCache().entry(platformURL(repo(), "controller.exe", "", "")); }

  TempDir spill_;
  const std::string rel_ = "amd64/windows/mingw64/controller.exe";
};

TEST_F(SpillTest, CachedBytesLiveInPrivateFilesAndAreReusedOn304) {
  const std::string exe = "MZ" + std::string(300000, 'c');
  publish(rel_, exe);
  auto first = download();
  ASSERT_TRUE(first.ok()) << first.error();
  const auto& body = *controllerEntry().Data;
  ASSERT_FALSE(body.path().empty());
  EXPECT_EQ(fs::path(body.path()).parent_path(), spill_.path());
  // The controller is the verified file itself under a second name: its
  // bytes were written once, as they arrived.
  auto spilled = platform::pathInfo(body.path());
  auto named = platform::pathInfo(*first);
  ASSERT_TRUE(spilled.ok() && named.ok());
  EXPECT_TRUE(platform::sameFile(*spilled, *named));
  EXPECT_EQ(testsupport::readFile(body.path()), exe);
  if (!platform::builtForWindows) {
    // Windows has no mode bits: the spill folder's ACL applies.
    const std::string sig = httpCache().entry(platformURL(repo(), "controller.exe", "", "") + ".sig").Data->path();
    EXPECT_EQ(fs::status(sig).permissions(), fs::perms(0600));
  }
  EXPECT_EQ(spillFiles().size(), 2U);  // the controller and its signature

  // Removing the controller's name leaves the cached file in place under its other name, so the
  // second download can link it again without a transfer.
  fs::remove(*first);
  auto second = download();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(testsupport::readFile(*second), exe);
  auto log = nginx_->accessLog(4);
  ASSERT_EQ(log.size(), 4U);
  EXPECT_NE(log[2].find(" 304 0 "), std::string::npos) << log[2];
  EXPECT_NE(log[3].find(" 304 0 "), std::string::npos) << log[3];

  // A new version replaces the files; the old ones go.
  const std::string oldPath = body.path();
  // The old path was copied above because `body` refers into the entry: once the third download
  // replaces that entry, the body is destroyed and its file deleted.
  publish(rel_, "MZ v2");
  auto third = download();
  ASSERT_TRUE(third.ok()) << third.error();
  EXPECT_EQ(testsupport::readFile(*third), "MZ v2");
  EXPECT_FALSE(fs::exists(oldPath));
  // Each request opens a spill file before its answer is known. Those of the two 304 answers were
  // never handed to an entry and were removed by their owner, so only the current pair remains.
  EXPECT_EQ(spillFiles().size(), 2U);

  httpCache().endSpill();
  EXPECT_TRUE(spillFiles().empty());
}

// Whatever happened to the spill file, its bytes are never written out
// unverified: the entry is dropped and the file downloaded again at once.
TEST_F(SpillTest, DamagedSpillFileIsNeverUsedAndDownloadedAgain) {
  const std::string exe = "MZ the real controller " + std::string(70000, 'r');
  struct Damage {
    const char* name;
    std::function<void(const std::string&)> apply;
  } damages[] = {
      {"a changed byte",
       [](const std::string& p) {
         // Flipping one bit keeps the length, so the size check passes and only the digest read
         // from the file shows the damage.
         std::string b = testsupport::readFile(p);
         b[5] ^= 1;
         writeFile(p, b);
       }},
      {"truncated", [](const std::string& p) { fs::resize_file(p, 1000); }},
      {"removed", [](const std::string& p) { fs::remove(p); }},
      {"replaced by a link",
       [this](const std::string& p) {
         fs::remove(p);
         if (!platform::builtForWindows) {
           fs::create_symlink("/bin/sh", p);
           return;
         }
         // Making a symbolic link takes a privilege on Windows (and the
         // MinGW runtime has no call for it): there the name becomes a hard
         // link to other bytes.
         const fs::path other = work_.path() / "other.exe";
         writeFile(other, "MZ another program " + std::string(70000, 'o'));
         fs::create_hard_link(other, p);
       }},
  };
  size_t seen = 0;  // access log lines so far
  for (const auto& d : damages) {
    SCOPED_TRACE(d.name);
    // Starts each round with an unconditional pair, whatever the round before left in the cache.
    httpCache().clear();
    publish(rel_, exe);
    ASSERT_TRUE(download().ok());
    const std::string spilled = controllerEntry().Data->path();
    d.apply(spilled);
    const size_t before = seen + 2;
    seen += 6;

    // The server answers 304 for both files, so the cached bytes are read again and fail. As they
    // were not fresh, both entries are dropped and the loop runs once more.
    auto again = download();
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(testsupport::readFile(*again), exe);
    auto log = nginx_->accessLog(seen);
    ASSERT_EQ(log.size(), seen) << "conditional pair, then an unconditional pair";
    EXPECT_NE(log[before + 2].find(" 200 "), std::string::npos) << log[before + 2];
    EXPECT_NE(log[before + 3].find(" 200 "), std::string::npos) << log[before + 3];
    EXPECT_EQ(spillFiles().size(), 2U) << "the damaged file went with its entry";
  }
}

TEST_F(SpillTest, FreshBytesThatFailAreNotRetried) {
  publish(rel_, "MZ evil", false);
  auto r = download();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("signature validation failed"), std::string::npos) << r.error();
  // A second attempt would add two more requests; it is made only when at least one of the pair
  // came from the cache.
  EXPECT_EQ(nginx_->accessLog(2).size(), 2U);
  EXPECT_TRUE(spillFiles().empty()) << "the dropped entries take their files along";
}

// A transfer that ends early, or runs past its limit, leaves no partial
// file and the entry as it was.
TEST_F(SpillTest, AFailedTransferLeavesNoFileAndTheEntryAsItWas) {
  devbackend::Server backend(devbackend::Options{});
  ASSERT_TRUE(backend.start());
  backend.addFault({.path = "/cut", .mode = "truncate", .status = 200, .body = std::string(200000, 'x')});
  writeFile(repo_.path() / "big", std::string(300000, 'b'));
  struct Case {
    const char* name;
    std::string url;
    int64_t limit;
    const char* error;
  } cases[] = {
      {"cut short", "http://" + backend.hostPort() + "/cut", controllerLimit, "failed to read from response body: "},
      {"too long", "http://" + nginx_->hostPort() + "/big", 100000, "response body exceeds 100000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The made-up ETag matches nothing on the server, so a full 200 answer starts. The old bytes
    // are held in memory and have no file of their own, which lets the test expect an empty spill
    // folder.
    cachedFile entry{.ETag = "\"old\"", .LastModified = "", .Data = cachedBody::held("the good old bytes")};
    auto r = getHTTPIfModified(Context::background(), client_, c.url, entry, c.limit);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error();
    // The partial file goes when getHTTPIfModified returns, since its owner was never asked to
    // finish it; the entry is assigned only after a complete body.
    EXPECT_TRUE(spillFiles().empty());
    EXPECT_EQ(entry.ETag, "\"old\"");
    EXPECT_EQ(entry.Data->view()->bytes, "the good old bytes");
  }
}

TEST_F(SpillTest, ASpillThatFailsKeepsTheBytesInMemory) {
  // No file can be created in a directory that does not exist, so the request runs without a sink
  // and the body stays in the response.
  httpCache().spillTo((spill_.path() / "missing").string());
  publish(rel_, "MZ v1");
  auto r = download();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(testsupport::readFile(*r), "MZ v1");
  // An empty path marks a body held in memory; the controller was then written out as a copy, not
  // linked.
  EXPECT_TRUE(controllerEntry().Data->path().empty());
}

}  // namespace
}  // namespace kryvane::supervisor

#if defined(__linux__)
#include <signal.h>
#include <sys/resource.h>

#include <fstream>

#include "support/procstatus.h"

namespace kryvane::supervisor {
namespace {

// A field of /proc/self/status in bytes ("VmHWM", "VmRSS").
int64_t statusBytes(const std::string& field) { return int64_t{testsupport::procStatusKB(field)} * 1024; }

// A body of 256 MiB arrives into its file and is read again while the
// process's resident set stays within a few MiB of where it was: neither
// the transfer, the digest on the way, nor the check of the cached copy
// holds the bytes.
TEST_F(SpillTest, MemoryStaysFlatWhileALargeBodyArrivesAndIsReadAgain) {
  constexpr int64_t size = int64_t{256} << 20;
  const fs::path big = repo_.path() / "big";
  { std::ofstream create(big); }
  fs::resize_file(big, size);  // sparse: no disk, no memory here
  // Resets the high-water mark to the present resident size.
  if (!(std::ofstream("/proc/self/clear_refs") << "5")) {
    GTEST_SKIP() << "this kernel cannot reset the peak resident size";
  }
  const int64_t before = statusBytes("VmRSS");
  cachedFile entry;
  // The default limit is controllerLimit, 1 GiB, so the 256 MiB body is accepted.
  auto r = getHTTPIfModified(Context::background(), client_, "http://" + nginx_->hostPort() + "/big", entry);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(entry.Data->size(), static_cast<size_t>(size));
  auto again = entry.Data->currentDigest();
  ASSERT_TRUE(again.ok()) << again.error();
  // The first digest comes from the pieces as they arrived and the second from reading the file,
  // so equality also shows that the file holds what was received.
  EXPECT_EQ(*again, *entry.Data->arrivalDigest());
  const int64_t peak = statusBytes("VmHWM");
  // The bound of 32 MiB is an eighth of the body: room for buffers, but far too little for a copy
  // of the bytes.
  EXPECT_LT(peak - before, int64_t{32} << 20) << "peak " << peak << ", before " << before;
}

// A disk that fills during the transfer (here: the file size limit) ends
// it with the system's error, no file and the entry as it was.
TEST_F(SpillTest, AFullDiskEndsTheTransferWithNoFile) {
  // Written before the limit is lowered, because the limit would also stop this process from
  // creating the 1 MiB file.
  writeFile(repo_.path() / "big", std::string(1 << 20, 'b'));
  struct sigaction ignore {};
  // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit fail with
  // EFBIG, the "File too large" expected below.
  ignore.sa_handler = SIG_IGN;
  struct sigaction oldAction {};
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &oldAction), 0);
  rlimit oldLimit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &oldLimit), 0);
  // Only the soft limit drops, to 65536 bytes; keeping the hard limit is what allows the old value
  // to be restored.
  rlimit small{64 << 10, oldLimit.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  cachedFile entry{.ETag = "\"old\"", .LastModified = "", .Data = cachedBody::held("the good old bytes")};
  auto r = getHTTPIfModified(Context::background(), client_, "http://" + nginx_->hostPort() + "/big", entry);
  // Restored before the first assertion, since a fatal one would return and leave the limit on
  // later tests. The limit goes back before the signal action, so no write can meet the small
  // limit with the default action in force.
  setrlimit(RLIMIT_FSIZE, &oldLimit);
  sigaction(SIGXFSZ, &oldAction, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("storing the response body: write "), std::string::npos) << r.error();
  EXPECT_NE(r.error().text().find("File too large"), std::string::npos) << r.error();
  EXPECT_TRUE(spillFiles().empty());
  EXPECT_EQ(entry.Data->view()->bytes, "the good old bytes");
}

}  // namespace
}  // namespace kryvane::supervisor
#endif
