/*
 * Runs the HTTP client against real nginx servers to check certificate trust, error classes,
 * connection reuse and session resumption. One test CA and one document root serve the whole
 * suite; server() issues a certificate from that CA and turns it into nginx options, and
 * trusting() builds a client from the roots it is given. Each test starts its own server, so a
 * changed certificate or protocol setting affects that test alone.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "http/client.h"
#include "http/errors.h"
#include "platform/buildtarget.h"
#include "support/nginx.h"
#include "support/scopedenv.h"
#include "support/tempdir.h"
#include "support/testpki.h"

namespace kryvane::http {
namespace {

using testsupport::CertSpec;
using testsupport::Nginx;
using testsupport::NginxOptions;
using testsupport::TempDir;
using testsupport::TestCA;

class TLSTest : public ::testing::Test {
 protected:
  // Runs once before the first test, so the static helpers below may dereference ca_ and root_.
  static void SetUpTestSuite() {
    ca_ = new TestCA("kryvane test CA");
    root_ = new TempDir();
    testsupport::writeFile(root_->path() / "hello.txt", "hello tls\n");
  }
  static void TearDownTestSuite() {
    delete root_;
    delete ca_;
  }
  static NginxOptions server(const CertSpec& spec) {
    auto cert = ca_->issue(spec);
    NginxOptions o;
    o.root = root_->path().string();
    // Leaf first, then the CA: a TLS server's chain starts with its own certificate.
    o.tlsCertPEM = cert.certPEM + ca_->certPEM();
    o.tlsKeyPEM = cert.keyPEM;
    // nginx answers "r" here for a resumed session and "." for a full handshake. With
    // keepalive_timeout 0 it closes an HTTP/1.1 connection after the answer, so the next request
    // has to handshake again.
    o.serverConfig = R"(location = /reused { keepalive_timeout 0; return 200 "$ssl_session_reused"; })";
    return o;
  }
  static Client trusting(const std::string& pem) {
    ClientOptions o;
    o.trustedRootsPEM = pem;
    // create() must give a client even for empty or garbage PEM text; the failure is expected
    // later, from send().
    return *Client::create(o);
  }
  static TestCA* ca_;
  static TempDir* root_;
};
TestCA* TLSTest::ca_ = nullptr;
TempDir* TLSTest::root_ = nullptr;

TEST_F(TLSTest, GivenRootsAreTrustedAndHTTP2IsUsed) {
  // The Windows build's libcurl is made without nghttp2 and speaks HTTP/1.1
  // there; every other build must have HTTP/2.
  const bool libraryHasHTTP2 = (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTP2) != 0;
  if (!platform::builtForWindows) {
    ASSERT_TRUE(libraryHasHTTP2) << "libcurl without HTTP/2";
  }
  const int expectedVersion = libraryHasHTTP2 ? 2 : 1;
  Nginx n(server(testsupport::localhostSpec()));
  Client c = trusting(ca_->certPEM());
  for (int i = 0; i < 5; ++i) {
    auto r = c.send(Context::background(), {.url = n.baseURL() + "/hello.txt"});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->body, "hello tls\n");
    EXPECT_EQ(r->httpVersion, expectedVersion);
  }
  // Five requests over one connection: the client kept it open and reused it.
  EXPECT_EQ(c.connectionsOpened(), 1);
}

TEST_F(TLSTest, CertificateFailuresKeepTheirClass) {
  CertSpec otherHost;
  otherHost.dnsNames = {"other.example"};
  CertSpec expired = testsupport::localhostSpec();
  // Valid from three days ago until one day ago, so only the date is wrong.
  expired.notBeforeSeconds = -3L * 86400;
  expired.notAfterSeconds = -86400;
  // Its root is given to a client but signs none of the server certificates.
  TestCA stranger("stranger CA");
  struct Case {
    std::string name;
    CertSpec spec;
    std::string trusted;
    ErrorKind kind;
  } cases[] = {
      {"wrong host", otherHost, ca_->certPEM(), ErrorKind::CertWrongHost},
      {"expired", expired, ca_->certPEM(), ErrorKind::CertExpired},
      {"unknown authority", testsupport::localhostSpec(), stranger.certPEM(), ErrorKind::CertUnknownAuthority},
      {"empty roots trust nothing", testsupport::localhostSpec(), "", ErrorKind::CertUnknownAuthority},
      {"garbage roots trust nothing", testsupport::localhostSpec(), "-----BEGIN CERTIFICATE-----\nzz\n",
       ErrorKind::CertUnknownAuthority},
  };
  // A new server and a new client for each case, so no connection or session from an earlier case
  // can hide a certificate failure.
  for (const auto& tc : cases) {
    Nginx n(server(tc.spec));
    auto r = trusting(tc.trusted).send(Context::background(), {.url = n.baseURL() + "/hello.txt"});
    ASSERT_FALSE(r.ok()) << tc.name;
    EXPECT_EQ(errorKind(r.error()), tc.kind) << tc.name << ": " << r.error();
  }
}

TEST_F(TLSTest, CertInfoGivesTheServerChainOnEveryRequest) {
  CertSpec spec = testsupport::localhostSpec();
  spec.commonName = "probe target";
  spec.notAfterSeconds = 10L * 86400;
  Nginx n(server(spec));
  Client c = trusting(ca_->certPEM());
  // A plain request first: a later certInfo request must not reuse its
  // connection or session and come back without certificates.
  ASSERT_TRUE(c.send(Context::background(), {.url = n.baseURL() + "/hello.txt"}).ok());
  for (int i = 0; i < 2; ++i) {
    auto r = c.send(Context::background(), {.url = n.baseURL() + "/hello.txt", .certInfo = true});
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_GE(r->peerCertificates.size(), 1U);
    const auto& leaf = r->peerCertificates.front();
    EXPECT_EQ(leaf.subjectCommonName, "probe target");
    EXPECT_EQ(leaf.issuerCommonName, "kryvane test CA");
    auto left = leaf.notAfter - std::chrono::system_clock::now();
    // The certificate was issued moments ago for 240 hours, so between 239 and 240 must be left;
    // the lower bound allows an hour for the test itself.
    EXPECT_GT(left, std::chrono::hours(24 * 10 - 1));
    EXPECT_LE(left, std::chrono::hours(24 * 10));
  }
  auto plain = c.send(Context::background(), {.url = n.baseURL() + "/hello.txt"});
  ASSERT_TRUE(plain.ok());
  // A request that did not ask for certificates gets none, even after the same client has
  // collected some.
  EXPECT_TRUE(plain->peerCertificates.empty());
}

TEST_F(TLSTest, SystemStoreHonoursSSLCertFile) {
  Nginx n(server(testsupport::localhostSpec()));
  TempDir d;
  testsupport::writeFile(d.path() / "ca.pem", ca_->certPEM());
  // The control request: without the variable the test CA is unknown, which shows that the file
  // makes the difference.
  auto before = Client::create()->send(Context::background(), {.url = n.baseURL() + "/hello.txt"});
  // The variable is set only while the lambda runs, and the second client is both created and used
  // within it.
  auto with = [&] {
    testsupport::ScopedEnv env("SSL_CERT_FILE", d.file("ca.pem"));
    return Client::create()->send(Context::background(), {.url = n.baseURL() + "/hello.txt"});
  }();
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(errorKind(before.error()), ErrorKind::CertUnknownAuthority) << before.error();
  ASSERT_TRUE(with.ok()) << with.error();
  EXPECT_EQ(with->status, 200);
}

TEST_F(TLSTest, PlainServerIsNotTLS) {
  NginxOptions o;
  o.root = root_->path().string();
  Nginx plain(o);
  // An https URL for a plain port: what comes back is not a TLS handshake, and that must be told
  // apart from a certificate failure.
  auto r = Client::create()->send(Context::background(), {.url = "https://" + plain.hostPort() + "/hello.txt"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(errorKind(r.error()), ErrorKind::NotTLS) << r.error();
}

TEST_F(TLSTest, SessionsAreResumedOnNewConnections) {
  // HTTP/1.1 so that the server closes the connection after each answer.
  auto o = server(testsupport::localhostSpec());
  o.http2 = false;
  Nginx n(o);
  Client c = trusting(ca_->certPEM());
  std::string reused;
  for (int i = 0; i < 3; ++i) {
    auto r = c.send(Context::background(), {.url = n.baseURL() + "/reused"});
    ASSERT_TRUE(r.ok()) << r.error();
    reused += r->body;
  }
  // The server closes each connection; the later handshakes resume.
  EXPECT_EQ(c.connectionsOpened(), 3);
  // The first handshake is full and gives "."; the second and third resume and give "r" each. One
  // client has to make all three requests, since it holds the session.
  EXPECT_EQ(reused, ".rr");
}

}  // namespace
}  // namespace kryvane::http
