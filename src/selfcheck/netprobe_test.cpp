// The network probes against real servers on loopback: nginx over HTTP and
// HTTPS with certificates made by the test, and a server that never answers.
#include "selfcheck/netprobe.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "http/errors.h"
#include "platform/net.h"
#include "support/nginx.h"
#include "support/rawserver.h"
#include "support/tempdir.h"
#include "support/testpki.h"

namespace kryvane::selfcheck {
namespace {

using testsupport::CertSpec;
using testsupport::Nginx;
using testsupport::NginxOptions;
using testsupport::TestCA;

// One location for each kind of answer: a version as a string, a version as an object, JSON
// without a version, and a 500. The padding around "oops" checks that the body is trimmed before
// it becomes a detail. In this raw string the \n reaches nginx as two characters, and nginx turns
// it into a newline.
constexpr const char* infoLocations = R"(
  location = /info { default_type application/json; return 200 '{"version":"3.13.2"}'; }
  location = /api/info { default_type application/json; return 200 '{"version":{"major":3,"minor":14,"patch":1}}'; }
  location = /odd/info { default_type application/json; return 200 '{"status":"ok"}'; }
  location = /broken/info { return 500 '  oops \n'; }
)";

// Shares one CA and one temporary directory among its tests, while each test starts the servers it
// needs. plain() and tls() build the options for those servers, trusting() makes a client that
// accepts the CA, and sendError() collects a real error for Classify.
class NetProbe : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. tls() and trusting() dereference ca_, and
  // plain() root_, so none of them may be used before this, for example from a static initializer.
  static void SetUpTestSuite() {
    ca_ = new TestCA("kryvane test CA");
    root_ = new testsupport::TempDir();
  }
  static void TearDownTestSuite() {
    delete root_;
    delete ca_;
  }
  static NginxOptions plain(const std::string& extra = infoLocations) {
    NginxOptions o;
    o.root = root_->path().string();
    o.serverConfig = extra;
    return o;
  }
  static NginxOptions tls(const CertSpec& spec, const std::string& extra = infoLocations) {
    auto cert = ca_->issue(spec);
    NginxOptions o = plain(extra);
    // The server presents its own certificate first and the CA's after it. CheckInfo reads the
    // first one of the chain, so this order decides which name and expiry date it reports.
    o.tlsCertPEM = cert.certPEM + ca_->certPEM();
    o.tlsKeyPEM = cert.keyPEM;
    return o;
  }
  // A default client does not know the test CA and would refuse these servers, so the tests that
  // need a completed TLS handshake pass this one to CheckInfo.
  static http::Client trusting() {
    http::ClientOptions o;
    o.trustedRootsPEM = ca_->certPEM();
    return *http::Client::create(o);
  }
  static Error sendError(const std::string& url, const Context& ctx = Context::background()) {
    auto r = http::Client::create()->send(ctx, {.url = url});
    EXPECT_FALSE(r.ok()) << url;
    // An unexpected success is already recorded as a failure above. A placeholder error is
    // returned so the caller can carry on without reading the error of a successful result.
    return r.ok() ? Error("unexpected success") : r.error();
  }
  static TestCA* ca_;
  static testsupport::TempDir* root_;
};
TestCA* NetProbe::ca_ = nullptr;
testsupport::TempDir* NetProbe::root_ = nullptr;

TEST_F(NetProbe, ClassifyRefusedAndUnresolvable) {
  // The port was free a moment ago and nothing is started on it, so connecting there is refused.
  int port = *platform::freeLoopbackPort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  auto refused = Classify(sendError("http://" + addr + "/"), addr);
  EXPECT_EQ(refused.what, "connection refused: nothing is listening on " + addr);
  EXPECT_EQ(refused.fix, "check that the service is running and listening on that address");

  // The .invalid domain is reserved never to resolve. Just the start of the sentence is compared,
  // because the resolver may say that the name does not exist or that the lookup failed, depending
  // on the machine's DNS. Both fixes mention /etc/resolv.conf.
  auto dns = Classify(sendError("http://kryvane-no-such-host.invalid/"), "kryvane-no-such-host.invalid:80");
  EXPECT_EQ(dns.what.rfind("cannot resolve kryvane-no-such-host.invalid: ", 0), 0U) << dns.what;
  EXPECT_NE(dns.fix.find("/etc/resolv.conf"), std::string::npos);
  // The same name looked up directly, without a request around it, must be described the same way.
  auto lookup = platform::lookupHost("kryvane-no-such-host.invalid");
  ASSERT_FALSE(lookup.ok());
  EXPECT_EQ(Classify(lookup.error(), "kryvane-no-such-host.invalid:443").what.rfind("cannot resolve ", 0), 0U);
}

TEST_F(NetProbe, ClassifyDeadlineAsTimeout) {
  httplib::Server silent;
  silent.Get("/info", [](const httplib::Request&, httplib::Response& res) {
    // Ten times the 200 ms deadline below, so the client gives up long before the answer comes.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    res.set_content("late", "text/plain");
  });
  int port = silent.bind_to_any_port("127.0.0.1");
  std::thread t([&] { silent.listen_after_bind(); });
  while (!silent.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::string addr = "127.0.0.1:" + std::to_string(port);
  auto ctx = withTimeout(Context::background(), std::chrono::milliseconds(200));
  Error err = sendError("http://" + addr + "/info", ctx.ctx);
  EXPECT_TRUE(isTimeout(err)) << err;
  // The address in the sentence is the caller's argument and not taken from the error: the request
  // went to loopback, yet the text names 10.0.0.5.
  EXPECT_EQ(Classify(err, "10.0.0.5:443").what, "timed out connecting to 10.0.0.5:443");
  // Reuses the context whose deadline has already passed, so the probe fails by time-out without
  // waiting again.
  auto probe = CheckInfo(ctx.ctx, "network.backend", "Backend", "http://" + addr, nullptr);
  EXPECT_EQ(probe.Result.Message, "http://" + addr + ": timed out connecting to " + addr);
  EXPECT_EQ(probe.Result.Fix, "a firewall may be dropping the packets; check firewalld on both machines");
  // The server must stop before the join, or the listening thread would not return. The join
  // itself is required because destroying a joinable std::thread ends the program.
  silent.stop();
  t.join();
}

TEST_F(NetProbe, ClassifyPlainServerAskedForTLS) {
  Nginx n(plain());
  auto c = Classify(sendError("https://" + n.hostPort() + "/info"), n.hostPort());
  EXPECT_EQ(c.what, "the server did not answer with TLS");
  EXPECT_EQ(c.fix, "use http:// for this address, or the server's TLS port");
  // An error of no known class is shown by its own text, with the password in the URL masked.
  EXPECT_EQ(Classify(Error("odd https://u:pw@h/ failure"), "h:1").what, "odd https://u:***@h/ failure");
  EXPECT_EQ(Classify(Error("odd"), "h:1").fix, "");
}

TEST_F(NetProbe, PlainHTTPToLoopbackIsOK) {
  Nginx n(plain());
  auto probe = CheckInfo(Context::background(), "network.backend", "Backend", n.baseURL(), nullptr);
  EXPECT_EQ(probe.Result.Status, "ok") << probe.Result.Message;
  EXPECT_EQ(probe.Result.ID, "network.backend");
  EXPECT_EQ(probe.Result.Title, "Backend");
  EXPECT_EQ(probe.Result.Message.rfind(n.baseURL() + " reachable, GET /info 200 in ", 0), 0U) << probe.Result.Message;
  // The message ends in the elapsed time, which varies between runs, so the fixed part is compared
  // as a prefix and the rest just by its unit's last letter.
  EXPECT_EQ(probe.Result.Message.back(), 's');
  EXPECT_EQ(probe.Version, "3.13.2");

  // The trailing slash must not lead to "/api//info", which the access log confirms below. This
  // location also covers the object form: major 3, minor 14 and patch 1 are read as "3.14.1".
  auto below = CheckInfo(Context::background(), "id", "T", n.baseURL() + "/api/", nullptr);
  EXPECT_EQ(below.Version, "3.14.1");
  EXPECT_EQ(n.accessLog(2).back().rfind("GET /api/info ", 0), 0U);
}

TEST_F(NetProbe, AnswersThatAreNotAVersion) {
  Nginx n(plain());
  auto odd = CheckInfo(Context::background(), "id", "T", n.baseURL() + "/odd", nullptr);
  EXPECT_EQ(odd.Result.Status, "warn");
  EXPECT_EQ(odd.Result.Message, n.baseURL() +
                                    "/odd answered, but GET /info is not a Kryvane version: the response "
                                    "has no \"version\" field");
  EXPECT_TRUE(odd.Version.empty());
  auto broken = CheckInfo(Context::background(), "id", "T", n.baseURL() + "/broken", nullptr);
  EXPECT_EQ(broken.Result.Status, "fail");
  EXPECT_EQ(broken.Result.Message, n.baseURL() + "/broken: GET /info answered 500 Internal Server Error");
  EXPECT_EQ(broken.Result.Details, std::vector<std::string>{"oops"});
  auto missing = CheckInfo(Context::background(), "id", "T", n.baseURL() + "/nothing", nullptr);
  EXPECT_EQ(missing.Result.Message, n.baseURL() + "/nothing: GET /info answered 404 Not Found");
  ASSERT_EQ(missing.Result.Details.size(), 1U);
  // 200 bytes of body at most, plus three for the ellipsis in UTF-8.
  EXPECT_LE(missing.Result.Details[0].size(), 200U + 3U);
}

TEST_F(NetProbe, HTTPSWithAValidCertificate) {
  CertSpec spec = testsupport::localhostSpec();
  spec.commonName = "backend.test";
  // 400 days is far above the 30-day limit, so the certificate shows up as a detail and not as a
  // warning.
  spec.notAfterSeconds = 400L * 86400;
  Nginx n(tls(spec));
  http::Client c = trusting();
  auto probe = CheckInfo(Context::background(), "network.backend", "Backend", n.baseURL(), &c);
  EXPECT_EQ(probe.Result.Status, "ok") << probe.Result.Message;
  ASSERT_EQ(probe.Result.Details.size(), 1U);
  // Stops after the first two digits of the year, since the date depends on the day the test runs.
  EXPECT_EQ(probe.Result.Details[0].rfind("certificate backend.test, issued by kryvane test CA, expires 20", 0), 0U)
      << probe.Result.Details[0];
  EXPECT_EQ(probe.Version, "3.13.2");
}

TEST_F(NetProbe, CertificateExpiringSoonWarnsAndKeepsTheVersion) {
  CertSpec soon = testsupport::localhostSpec();
  // The extra hour absorbs the time the test takes. With exactly 10 days, a second's delay would
  // leave 239 full hours, which round down to 9 days.
  soon.notAfterSeconds = 10L * 86400 + 3600;
  Nginx n(tls(soon));
  http::Client c = trusting();
  auto probe = CheckInfo(Context::background(), "network.backend", "Backend", n.baseURL(), &c);
  EXPECT_EQ(probe.Result.Status, "warn");
  EXPECT_EQ(probe.Result.Message, n.baseURL() + ": reachable, but its certificate expires in 10 days");
  EXPECT_EQ(probe.Result.Fix, "renew the certificate");
  EXPECT_EQ(probe.Result.Details.size(), 1U);
  EXPECT_EQ(probe.Version, "3.13.2");
}

TEST_F(NetProbe, CertificateForAnotherHostOrFromAStranger) {
  CertSpec other;
  other.dnsNames = {"other.example"};
  Nginx wrong(tls(other));
  // The client trusts the issuer, so the host name is the one thing left to fail.
  http::Client c = trusting();
  auto probe = CheckInfo(Context::background(), "id", "T", wrong.baseURL(), &c);
  EXPECT_EQ(probe.Result.Status, "fail");
  EXPECT_EQ(
      probe.Result.Message.rfind(wrong.baseURL() + ": the server's certificate is not valid for this host name: ", 0),
      0U)
      << probe.Result.Message;
  EXPECT_EQ(probe.Result.Fix, "use the host name the certificate was issued for, or reissue the certificate");

  Nginx good(tls(testsupport::localhostSpec()));
  // The reverse case: the name fits, but the default client does not know the issuer.
  auto stranger = CheckInfo(Context::background(), "id", "T", good.baseURL(), nullptr);  // system trust store
  EXPECT_EQ(stranger.Result.Message,
            good.baseURL() + ": the server's certificate is not trusted (signed by an unknown authority)");
  EXPECT_NE(stranger.Result.Fix.find("update-ca-trust"), std::string::npos);
}

TEST_F(NetProbe, RedirectToPlainHTTPWarns) {
  Nginx target(plain());
  // The front server speaks TLS and sends the client on to a plain one. Both are on loopback,
  // which shows that the downgrade is reported even where plain HTTP alone would be fine. The
  // token in the redirect target must come out masked.
  Nginx front(
      tls(testsupport::localhostSpec(), "location = /info { return 302 " + target.baseURL() + "/info?token=abc; }"));
  http::Client c = trusting();
  auto probe = CheckInfo(Context::background(), "id", "T", front.baseURL(), &c);
  EXPECT_EQ(probe.Result.Status, "warn");
  EXPECT_EQ(probe.Result.Message,
            front.baseURL() + " redirects to plain HTTP (" + target.baseURL() + "/info?token=***)");
  EXPECT_EQ(probe.Result.Fix, "make the server answer over HTTPS without redirecting to http://");
}

TEST_F(NetProbe, BadURLsAndDefaultPorts) {
  auto ftp = CheckInfo(Context::background(), "id", "T", "ftp://backend.example/", nullptr);
  EXPECT_EQ(ftp.Result.Status, "fail");
  EXPECT_EQ(ftp.Result.Message, "\"ftp://backend.example/\" is not an http:// or https:// URL");
  // An authority that is present but empty must be turned down like a wrong scheme, before any
  // request is sent.
  auto noHost = CheckInfo(Context::background(), "id", "T", "https:///x", nullptr);
  EXPECT_EQ(noHost.Result.Message, "\"https:///x\" is not an http:// or https:// URL");
  auto secret = CheckInfo(Context::background(), "id", "T", "ftp://u:pw@h/", nullptr);
  EXPECT_EQ(secret.Result.Message, "\"ftp://u:***@h/\" is not an http:// or https:// URL");
  // No port is given, so the message has to name the default one, 443. This relies on nothing
  // listening there on the test machine.
  auto defaultPort = CheckInfo(Context::background(), "id", "T", "https://127.0.0.1/base", nullptr);
  EXPECT_EQ(defaultPort.Result.Message,
            "https://127.0.0.1/base: connection refused: nothing is listening on 127.0.0.1:443");
  auto v6 = CheckInfo(Context::background(), "id", "T", "http://[::1]", nullptr);
  EXPECT_EQ(v6.Result.Status, "fail");
  // The address keeps its brackets when the default port is added; without them the port could not
  // be told from the last group.
  EXPECT_NE(v6.Result.Message.find("[::1]:80"), std::string::npos) << v6.Result.Message;
}

// Answers that are not 200: the status line stands whatever the body, its
// phrase from the standard table, else the server's own.
TEST(InfoStatus, TheStatusStandsAndNamesItself) {
  using testsupport::RawConn;
  // Builds a handler that replies with fixed bytes. The strings are moved into the lambda, so the
  // handler owns them and outlives this call.
  auto answer = [](std::string head, std::string body) {
    return [head = std::move(head), body = std::move(body)](RawConn& c) {
      if (c.readRequest().empty()) return;
      c.write(head);
      // In small pieces: a client that stops reading must not hold one
      // large blocking send (Windows completes a send whole or waits).
      for (size_t at = 0; at < body.size(); at += 16384) {
        // A failed write ends the handler: the client stops at its 1 MiB limit and may close the
        // connection while most of a 9 MiB body is still unsent.
        if (!c.write(std::string_view(body).substr(at, 16384))) return;
      }
    };
  };
  // `answered` is the expected end of the message and `detailStart` the start of the single
  // detail, where empty means that no detail is expected. The two large bodies differ in framing:
  // one ends when the connection closes, the other announces 9437184 bytes, which is 9 << 20.
  struct Case {
    std::string name;
    testsupport::RawServer::Handler handler;
    std::string answered;
    std::string detailStart;
  } cases[] = {
      {"9 MiB error page",
       answer("HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n\r\n", "busy " + std::string(9 << 20, 'x')),
       "503 Service Unavailable", "busy xxx"},
      {"announced 9 MiB", answer("HTTP/1.1 503 Down\r\nContent-Length: 9437184\r\n\r\n", std::string(9 << 20, 'y')),
       "503 Service Unavailable", "yyy"},
      {"Gone", answer("HTTP/1.1 410 Gone\r\nContent-Length: 0\r\n\r\n", ""), "410 Gone", ""},
      {"a rarer code", answer("HTTP/1.1 422 Whatever\r\nContent-Length: 0\r\n\r\n", ""), "422 Unprocessable Content",
       ""},
      {"the server's own phrase", answer("HTTP/1.1 599 Network Read Timeout\r\nContent-Length: 0\r\n\r\n", ""),
       "599 Network Read Timeout", ""},
      {"a teapot", answer("HTTP/1.1 418 I'm a teapot\r\nContent-Length: 0\r\n\r\n", ""), "418 I'm a teapot", ""},
      {"no phrase at all", answer("HTTP/1.1 599\r\nContent-Length: 0\r\n\r\n", ""), "599", ""},
  };
  for (const auto& tc : cases) {
    testsupport::RawServer server(tc.handler);
    // An upper bound, so that a transfer that hangs fails its case instead of blocking the whole
    // run.
    auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(20));
    auto probe = CheckInfo(ctx, "network.backend", "Backend", server.baseURL(), nullptr);
    EXPECT_EQ(probe.Result.Message, server.baseURL() + ": GET /info answered " + tc.answered) << tc.name;
    if (tc.detailStart.empty()) {
      EXPECT_TRUE(probe.Result.Details.empty()) << tc.name;
    } else {
      ASSERT_EQ(probe.Result.Details.size(), 1U) << tc.name;
      EXPECT_EQ(probe.Result.Details[0].rfind(tc.detailStart, 0), 0U) << tc.name;
    }
  }
  EXPECT_EQ(statusLine(404), "404 Not Found");
  // 306 has no phrase in the table, so the server's own is used.
  EXPECT_EQ(statusLine(306, "Switch Proxy"), "306 Switch Proxy");
  EXPECT_EQ(statusLine(599, "token=abc"), "599 token=***");
}

TEST(Loopback, Hosts) {
  // Covers the name, the whole 127 block, IPv6 with and without brackets, and an IPv4-mapped
  // address.
  for (const char* yes : {"localhost", "127.0.0.1", "127.8.9.10", "::1", "[::1]", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(isLoopback(yes)) << yes;
  }
  // The name is compared exactly and never resolved, so another spelling or a longer name does not
  // count, even if it would lead to this machine.
  for (const char* no : {"LOCALHOST.", "localhost.localdomain", "10.0.0.1", "::2", "backend.example", ""}) {
    EXPECT_FALSE(isLoopback(no)) << no;
  }
}

}  // namespace
}  // namespace kryvane::selfcheck
