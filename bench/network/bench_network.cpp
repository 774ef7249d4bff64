// Network figures: the cost of restarting the controller, a cold download
// of a large controller beside curl plus openssl, and repeated control
// polls over HTTPS.
//
//   bench_network restart
//   bench_network cold [MiB]      (default 256)
//   bench_network polls [count]   (default 100)
//   bench_network endless [MiB]   (default 64): peak memory against a
//                                 server whose body never ends
#include <openssl/pem.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>

#include "backend/clientimpl.h"
#include "devbackend.h"
#include "platform/files.h"
#include "platform/process.h"
#include "supervisor/download.h"
#include "support/nginx.h"
#include "support/procstatus.h"
#include "support/rawserver.h"
#include "support/tempdir.h"
#include "support/testpki.h"
#include "trust/signature.h"
#include "trust/testing/testpki.h"

using namespace kryvane;
namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

namespace {

long privateDirtyKB() {
  std::ifstream f("/proc/self/smaps_rollup");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("Private_Dirty:", 0) == 0) {
      // The label is 14 characters long; stol skips the blanks after it and stops before the unit.
      // Without such a line the result is -1.
      return std::stol(line.substr(14));
    }
  }
  return -1;
}

// Sums over a stretch of the nginx access log, filled by countLog.
struct LogCount {
  int requests = 0;
  long bodyBytes = 0;
  int notModified = 0;
};

LogCount countLog(const std::vector<std::string>& lines, size_t from) {
  LogCount c;
  // Starts at an index, not at a count from the end: with 2 lines logged earlier, from = 2 leaves
  // out exactly those. If from is past the end, all sums stay zero.
  for (size_t i = from; i < lines.size(); ++i) {
    std::istringstream in(lines[i]);
    std::string method, uri;
    int status = 0;
    long bytes = 0;
    in >> method >> uri >> status >> bytes;
    // Counts the line even when its fields cannot be read; status and bytes then add nothing.
    ++c.requests;
    c.bodyBytes += bytes;
    c.notModified += status == 304 ? 1 : 0;
  }
  return c;
}

// Downloads the same controller twice with one client and one work directory, then counts only the
// second download's log lines. Few body bytes and 304 answers there show that the unchanged
// controller was not sent again.
int restart() {
  auto pki = trust::testing::newPKI();
  // The test PKI's master certificate has to be loaded before the first download, since the
  // signature file is made with that PKI.
  if (Error e = trust::loadMasterCertificate(pki.masterPEM())) {
    std::cerr << e << "\n";
    return 1;
  }
  testsupport::TempDir repo;
  testsupport::TempDir work;
  std::string data(8 << 20, 'x');
  testsupport::writeFile(repo.path() / "amd64/windows/mingw64/controller.exe", data);
  testsupport::writeFile(repo.path() / "amd64/windows/mingw64/controller.exe.sig", pki.signatureFile(data));
  testsupport::Nginx nginx({.root = repo.path().string()});
  auto client = *http::Client::create();
  supervisor::Repository r{nginx.hostPort(), "mingw64"};
  auto first = supervisor::downloadController(Context::background(), client, r, "", "", work.path().string(), "");
  if (!first.ok()) {
    std::cerr << first.error() << "\n";
    return 1;
  }
  // The number of lines logged so far becomes the starting index for countLog, which keeps the
  // first download out of the figures.
  size_t before = nginx.accessLog(2).size();
  auto t0 = std::chrono::steady_clock::now();
  // The folder of the first result goes in as the last argument, as the previous controller's
  // place; the first call had none and passed an empty string.
  auto second = supervisor::downloadController(Context::background(), client, r, "", "", work.path().string(),
                                               fs::path(*first).parent_path().string());
  auto took = Seconds(std::chrono::steady_clock::now() - t0).count();
  if (!second.ok()) {
    std::cerr << second.error() << "\n";
    return 1;
  }
  LogCount c = countLog(nginx.accessLog(before + 2), before);
  std::printf("restart: second downloadController of an unchanged 8 MiB controller\n");
  // The connection count covers the client's whole life, the first download included, while the
  // other figures belong to the second download alone.
  std::printf("  requests %d, 304 answers %d, body bytes %ld, connections opened in total %ld, %.1f ms\n", c.requests,
              c.notModified, c.bodyBytes, client.connectionsOpened(), took * 1000);
  return 0;
}

// Prepares a signed controller of the given size, times the single steps once, then takes the best
// of three full downloads and compares it with the best of three runs of the command-line tools.
// Any failed download or tool run ends it with 1, so no ratio is printed from partial figures.
int cold(long mib) {
  testsupport::TempDir repo;
  testsupport::TempDir work;
  const fs::path exe = repo.path() / "amd64/windows/mingw64/controller.exe";
  std::string masterPEM;
  {
    // Made in a scope of its own; the memory figures below are taken as
    // differences from the level after it.
    auto pki = trust::testing::newPKI();
    // Copied out because the PKI, with its keys, ends with this scope, while the master
    // certificate is loaded after it.
    masterPEM = pki.masterPEM();
    std::string data(static_cast<size_t>(mib) << 20, '\0');
    // A fixed seed gives the same bytes in every run, and random content cannot be shortened by
    // compression along the way.
    std::mt19937_64 gen(42);
    // Fills eight bytes per step; a whole number of MiB divides by eight, so no tail is left over.
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
      uint64_t v = gen();
      std::memcpy(&data[i], &v, 8);
    }
    testsupport::writeFile(exe, data);
    testsupport::writeFile(exe.string() + ".sig", pki.signatureFile(data));
    // The bare signature, in the form openssl dgst reads; the .sig file above is the form
    // downloadController fetches. Both cover the same data.
    testsupport::writeFile(work.path() / "sig.bin", toString(trust::testing::sign(pki.signerKey.get(), data)));
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(b, pki.signerKey.get());
    char* p = nullptr;
    // p points into memory the BIO owns and is not null-terminated, so the text is copied by
    // length before BIO_free.
    long n = BIO_get_mem_data(b, &p);
    testsupport::writeFile(work.path() / "signer.pem", std::string(p, static_cast<size_t>(n)));
    BIO_free(b);
  }
  if (Error e = trust::loadMasterCertificate(masterPEM)) {
    std::cerr << e << "\n";
    return 1;
  }
  testsupport::Nginx nginx({.root = repo.path().string()});
  const std::string url = nginx.baseURL() + "/amd64/windows/mingw64/controller.exe";
  // Warm the page cache so both sides read the file from memory.
  (void)platform::runCombinedOutput(Context::background(), "curl", {"-s", "-o", "/dev/null", url}, "");

  std::printf("cold download, verification and write of a %ld MiB controller from nginx on loopback\n", mib);
  auto client = *http::Client::create();
  supervisor::Repository r{nginx.hostPort(), "mingw64"};
  // As in a run: the cache writes each body into the private directory.
  const fs::path spill = work.path() / "private";
  fs::create_directory(spill);
  // Stays in force for the probe and the three timed downloads, until endSpill below.
  supervisor::httpCache().spillTo(spill.string());
  {
    // Where the time goes: the transfer (with the digest on the way), the
    // signature over that digest, the second name in a fresh folder.
    supervisor::httpCache().clear();
    // The cache was emptied just above, so this interval holds real transfers of the controller
    // and its signature file, not cached answers.
    auto t0 = std::chrono::steady_clock::now();
    auto data = supervisor::getHTTPCached(Context::background(), client, url);
    auto sig = supervisor::getHTTPCached(Context::background(), client, url + ".sig");
    auto t1 = std::chrono::steady_clock::now();
    // The digest taken during arrival is optional and is dereferenced below, so its absence ends
    // the probe here.
    if (!data.ok() || !sig.ok() || !data->data->arrivalDigest()) {
      std::cerr << "the probe's transfer failed\n";
      return 1;
    }
    // Only the digest is checked, so this step does not read the controller again and its time
    // hardly depends on the size. A bad signature is printed with the steps and does not stop the
    // run.
    Error bad = trust::checkSignatureOfDigest(*data->data->arrivalDigest(), sig->data->view()->bytes);
    auto t2 = std::chrono::steady_clock::now();
    // Gives the cached file a second name without copying its content, which is why it is timed
    // apart from the transfer.
    Error ln = platform::linkFile(data->data->path(), (work.path() / "probe.exe").string());
    auto t3 = std::chrono::steady_clock::now();
    std::printf("  steps: transfer with SHA-256 %.3f s, signature %.4f s (%s), second name %.4f s (%s)\n",
                Seconds(t1 - t0).count(), Seconds(t2 - t1).count(), bad ? bad.text().c_str() : "ok",
                Seconds(t3 - t2).count(), ln ? ln.text().c_str() : "ok");
    // Re-verification of the cached copy: one read of the mapped file.
    double reread = 1e9;
    for (int i = 0; i < 3; ++i) {
      auto r0 = std::chrono::steady_clock::now();
      auto d = data->data->currentDigest();
      reread = std::min(reread, Seconds(std::chrono::steady_clock::now() - r0).count());
      if (!d.ok()) {
        std::cerr << d.error() << "\n";
        return 1;
      }
    }
    // MB here means a million bytes: 256 MiB are 268,435,456 bytes, so 0.2 s would print as 1342
    // MB/s.
    std::printf("  re-verification of the cached copy (best of 3): %.3f s, %.0f MB/s\n", reread,
                static_cast<double>(data->data->size()) / reread / 1e6);
    // Drops the probe's entries so that they do not count in the memory level taken next.
    supervisor::httpCache().clear();
  }
  // Reset the peak-memory mark (Linux: 5 into clear_refs).
  std::ofstream("/proc/self/clear_refs") << "5";
  // Read after the reset, so this is the present resident level. Otherwise the peak left by making
  // and signing the test data could hide what the download needs.
  long baseHWM = testsupport::procStatusKB("VmHWM");
  long baseDirty = privateDirtyKB();
  double ours = 1e9;
  std::string previous;
  for (int i = 0; i < 3; ++i) {
    // Without this the second and third pass could be answered from the cache and would not be
    // cold.
    supervisor::httpCache().clear();
    auto t0 = std::chrono::steady_clock::now();
    auto got = supervisor::downloadController(Context::background(), client, r, "", "", work.path().string(), previous);
    double t = Seconds(std::chrono::steady_clock::now() - t0).count();
    if (!got.ok()) {
      std::cerr << got.error() << "\n";
      return 1;
    }
    previous = fs::path(*got).parent_path().string();
    ours = std::min(ours, t);
    // Only the first pass is reported: the peak mark never falls by itself, so later readings
    // would mix several downloads.
    if (i == 0) {
      std::printf(
          "  peak memory during the first download: VmHWM %+.1f MiB over %.1f MiB before; "
          "private dirty now %+.1f MiB\n",
          static_cast<double>(testsupport::procStatusKB("VmHWM") - baseHWM) / 1024, static_cast<double>(baseHWM) / 1024,
          static_cast<double>(privateDirtyKB() - baseDirty) / 1024);
    }
  }
  supervisor::httpCache().endSpill();
  double theirs = 1e9;
  const std::string out = (work.path() / "curl-controller.exe").string();
  for (int i = 0; i < 3; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    // With -f curl fails on an HTTP error status instead of saving the error page as the
    // controller.
    auto c1 = platform::runCombinedOutput(Context::background(), "curl", {"-s", "-f", "-o", out, url}, "");
    auto c2 = platform::runCombinedOutput(Context::background(), "openssl",
                                          {"dgst", "-sha256", "-verify", (work.path() / "signer.pem").string(),
                                           "-signature", (work.path() / "sig.bin").string(), out},
                                          "");
    // Includes starting two processes, which the in-process download does not have to do.
    double t = Seconds(std::chrono::steady_clock::now() - t0).count();
    if (c1.err || c2.err) {
      std::cerr << "curl/openssl failed: " << c1.err << " " << c2.err << " " << c2.output << "\n";
      return 1;
    }
    theirs = std::min(theirs, t);
  }
  // The same tools with the file forced to disk between download and verification, as a second
  // yardstick that includes the cost of lasting storage.
  double synced = 1e9;
  for (int i = 0; i < 3; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto c1 = platform::runCombinedOutput(Context::background(), "curl", {"-s", "-f", "-o", out, url}, "");
    auto c2 = platform::runCombinedOutput(Context::background(), "sync", {out}, "");
    auto c3 = platform::runCombinedOutput(Context::background(), "openssl",
                                          {"dgst", "-sha256", "-verify", (work.path() / "signer.pem").string(),
                                           "-signature", (work.path() / "sig.bin").string(), out},
                                          "");
    double t = Seconds(std::chrono::steady_clock::now() - t0).count();
    if (c1.err || c2.err || c3.err) {
      std::cerr << "curl/sync/openssl failed\n";
      return 1;
    }
    synced = std::min(synced, t);
  }
  std::printf("  ours (best of 3): %.3f s\n", ours);
  std::printf("  curl -o + openssl dgst -sha256 -verify (best of 3): %.3f s\n", theirs);
  std::printf("  curl -o + sync FILE + openssl dgst (best of 3): %.3f s\n", synced);
  // Below 1 means the in-process download is faster: 0.40 s against 0.50 s gives 0.80, just within
  // the goal.
  std::printf("  ratio %.2f against curl+openssl (goal <= 0.8), %.2f against curl+sync+openssl\n", ours / theirs,
              ours / synced);
  return 0;
}

// Runs a local HTTPS backend whose certificate comes from a throwaway CA, polls it count times
// with one client, and sets the server's count of connections beside the client's own. With reuse,
// both stay far below the number of polls.
int polls(int count) {
  testsupport::TestCA ca("bench CA");
  auto cert = ca.issue(testsupport::localhostSpec());
  devbackend::Server server(devbackend::Options{.tlsCertPEM = cert.certPEM, .tlsKeyPEM = cert.keyPEM});
  std::string why;
  if (!server.start(&why)) {
    std::cerr << why << "\n";
    return 1;
  }
  // The client is given the bench CA as its trusted certificate, since no system store knows it.
  auto c = backend::clientImpl::create({.Host = server.hostPort(), .TrustedCertificatesPEM = ca.certPEM()});
  if (!c.ok()) {
    std::cerr << c.error() << "\n";
    return 1;
  }
  std::string type;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    // The callback picks one field out of the answer, so each timed poll includes reading the JSON
    // as well as the exchange; its error would come back through e.
    Error e = (*c)->GetVMMessage("4c4c4544-0042-3510-8051-b7c04f564d32", [&](const backend::Json& j) {
      return backend::readString(j, "messageType", type, "StubControlMessage");
    });
    if (e) {
      std::cerr << e << "\n";
      return 1;
    }
  }
  double took = Seconds(std::chrono::steady_clock::now() - t0).count();
  auto st = server.stats();
  std::printf("%d control-message polls over HTTPS to the reference backend\n", count);
  // The time per poll is a mean over the whole loop, so any connecting done inside it is spread
  // over all polls.
  std::printf(
      "  server saw %ld requests on %ld TCP connections (one TLS handshake per connection); "
      "client opened %ld connections; %.2f ms per poll\n",
      st.requests, st.connections, (*c)->transport().connectionsOpened(), took * 1000 / count);
  return 0;
}

// A hostile server sends an endless body; the client's request limit must
// bound the memory it takes, whatever the server does.
int endless(long limitMiB) {
  // No length announced: the body grows until the limit ends it.
  testsupport::RawServer server([](testsupport::RawConn& c) {
    if (!c.readRequest().empty()) {
      // With neither a length nor chunked encoding, the body ends only when the connection closes,
      // so the client cannot know its size in advance.
      c.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
      const std::string block(1 << 16, 'e');
      // Sends 64 KiB at a time until a write fails, that is, once the client has hung up. A 64 MiB
      // limit is reached after 1,024 blocks.
      while (c.write(block)) {
      }
    }
  });
  auto client = *http::Client::create();
  const int64_t limit = int64_t{limitMiB} << 20;
  long baseHWM = testsupport::procStatusKB("VmHWM");
  auto t0 = std::chrono::steady_clock::now();
  // Three requests in a row show whether memory from a refused body is given back: if it were
  // kept, the peak would grow with each pass.
  for (int i = 0; i < 3; ++i) {
    auto r = client.send(Context::background(), {.url = server.baseURL() + "/endless", .bodyLimit = limit});
    // Success is the failure case here: the body has no end, so an accepted answer means that the
    // limit did not hold.
    if (r.ok()) {
      std::cerr << "an endless body was accepted\n";
      return 1;
    }
    if (i == 0) {
      std::printf("  %s\n", r.error().text().c_str());
    }
  }
  double took = Seconds(std::chrono::steady_clock::now() - t0).count();
  std::printf("3 requests for an endless body (no length announced) with a %ld MiB limit: %.2f s\n", limitMiB, took);
  // VmHWM is the highest level over all three requests, RssAnon what is still held in anonymous
  // memory after them.
  std::printf("  peak memory: VmHWM %+.1f MiB over %.1f MiB before (limit %ld MiB); RssAnon now %.1f MiB\n",
              static_cast<double>(testsupport::procStatusKB("VmHWM") - baseHWM) / 1024,
              static_cast<double>(baseHWM) / 1024, limitMiB,
              static_cast<double>(testsupport::procStatusKB("RssAnon")) / 1024);
  return 0;
}

}  // namespace

// Picks one mode by the first argument. The result is 0 on success, 1 when a benchmark fails and 2
// when no mode matches.
int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "restart") {
    return restart();
  }
  if (mode == "cold") {
    return cold(argc > 2 ? std::stol(argv[2]) : 256);
  }
  // Needs the URL as second argument; without it the remaining tests fail too and the usage text
  // is printed.
  if (mode == "get" && argc > 2) {
    // One plain GET of a URL, timed (for comparing with curl).
    auto client = *http::Client::create();
    auto t0 = std::chrono::steady_clock::now();
    // Uses the controller's download limit, and the whole body is in the result, so the time
    // covers receiving it but neither a signature check nor a file.
    auto r = client.send(Context::background(), {.url = argv[2], .bodyLimit = supervisor::controllerLimit});
    double took = Seconds(std::chrono::steady_clock::now() - t0).count();
    if (!r.ok()) {
      std::cerr << r.error() << "\n";
      return 1;
    }
    std::printf("GET %s: status %d, %zu bytes in %.3f s\n", argv[2], r->status, r->body.size(), took);
    return 0;
  }
  if (mode == "polls") {
    return polls(argc > 2 ? std::stoi(argv[2]) : 100);
  }
  if (mode == "endless") {
    return endless(argc > 2 ? std::stol(argv[2]) : 64);
  }
  std::cerr << "usage: bench_network restart | cold [MiB] | polls [count] | endless [MiB]\n";
  return 2;
}
