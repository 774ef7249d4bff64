/*
 * Runs the client's websocket dial against a local test server that answers over both plain and
 * TLS ports. The server and the CA that issued its certificate are created once for the suite and
 * shared by its tests, while each test makes its own clients. The tests follow a dial from the
 * choice of URL and cookie through the handshake to messages, and then its failures: a refusal, a
 * closed port, an unknown CA and a passed deadline.
 */
#include <gtest/gtest.h>

#include "backend/clientimpl.h"
#include "http/errors.h"
#include "platform/net.h"
#include "support/rawserver.h"
#include "support/testpki.h"
#include "support/wsserver.h"

namespace kryvane::backend {
namespace {

using testsupport::WSServer;

class DialWSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new testsupport::TestCA("kryvane backend websocket CA");
    auto cert = ca_->issue(testsupport::localhostSpec());
    server_ = new WSServer(cert.certPEM, cert.keyPEM);
  }
  // The pointers are owned here, so every object made in SetUpTestSuite must be deleted in this
  // place.
  static void TearDownTestSuite() {
    delete server_;
    delete ca_;
  }
  // Host and NoTLS are overwritten whatever the caller passed; the other options reach the client
  // as given. The result is dereferenced without a check, so the options must be ones that create
  // accepts.
  static std::shared_ptr<clientImpl> plainClient(Options o = {}) {
    o.Host = fmt::format("127.0.0.1:{}", server_->port());
    o.NoTLS = true;
    return *clientImpl::create(o);
  }
  // Only the context of the pair is kept, so nobody can cancel it early and the ten-second
  // deadline is what keeps a stuck test from hanging.
  static Context shortly() { return withTimeout(Context::background(), std::chrono::seconds(10)).ctx; }
  // The first message of a connection to `path`, or the dial's error text.
  static std::string firstMessage(clientImpl& c, const std::string& path, const RequestOpts* opts) {
    auto ws = c.dialWS(shortly(), path, opts);
    if (!ws.ok()) {
      return ws.error().text();
    }
    auto m = ws->receive(shortly());
    // Errors and data share one string, so a test that expects "" also proves that the dial and
    // the receive succeeded, provided error texts are not empty.
    return m.ok() ? m->data : m.error().text();
  }
  static testsupport::TestCA* ca_;
  static WSServer* server_;
};
testsupport::TestCA* DialWSTest::ca_ = nullptr;
WSServer* DialWSTest::server_ = nullptr;

TEST_F(DialWSTest, DialsTheWebsocketBaseWithThePathMadeAbsolute) {
  auto c = plainClient();
  EXPECT_EQ(c->baseWSURL(), fmt::format("ws://127.0.0.1:{}", server_->port()));
  // Both spellings must reach the same endpoint, since the dial makes the path absolute before
  // joining it to the base URL.
  for (const std::string path : {"echo", "/echo"}) {
    auto ws = c->dialWS(shortly(), path, nullptr);
    ASSERT_TRUE(ws.ok()) << ws.error();
    ASSERT_FALSE(ws->sendText(shortly(), "ping " + path));
    auto m = ws->receive(shortly());
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(m->data, "ping " + path);
    EXPECT_FALSE(ws->close(shortly()));
  }
}

TEST_F(DialWSTest, SendsTheSessionCookie) {
  auto c = plainClient({.SessionCookieName = "VM_SESSION"});
  EXPECT_EQ(firstMessage(*c, "/cookie", nullptr), "");  // no session yet
  SessionInfo s;
  s.ID = "session-1";
  c->SetSession(s);
  EXPECT_EQ(firstMessage(*c, "/cookie", nullptr), "VM_SESSION=session-1");
  // A session given in the request options replaces the client's own for this dial.
  RequestOpts other{.Session = "session-2"};
  EXPECT_EQ(firstMessage(*c, "/cookie", &other), "VM_SESSION=session-2");
  // A session ID from the backend that would split the request is not sent.
  s.ID = "x\r\nX-Test: injected";
  c->SetSession(s);
  auto ws = c->dialWS(shortly(), "/headers", nullptr);
  ASSERT_FALSE(ws.ok());
}

TEST_F(DialWSTest, FailureTextNamesTheURLTheCauseAndTheAnswer) {
  auto c = plainClient();
  const std::string host = fmt::format("127.0.0.1:{}", server_->port());
  RequestOpts noWSS{.NoWSS = true};
  struct Case {
    const RequestOpts* opts;
    std::string scheme;
  };
  // The same refusal is checked through both base URLs, and only the scheme in the text may
  // differ. The body's newline appears as the two characters \n because the answer is quoted.
  for (const auto& tc : {Case{nullptr, "ws"}, Case{&noWSS, "http"}}) {
    auto ws = c->dialWS(shortly(), "refuse", tc.opts);
    ASSERT_FALSE(ws.ok());
    EXPECT_EQ(ws.error().text(), fmt::format("websocket connection to {}://{}/refuse failed: websocket: bad "
                                             "handshake, with body: 403 \"no entry for this client\\n\"",
                                             tc.scheme, host));
    // The handshake error stays reachable through the dial error that wraps it, so callers can
    // read the status without parsing text.
    const auto* he = ws.error().as<http::HandshakeError>();
    ASSERT_NE(he, nullptr);
    EXPECT_EQ(he->response.status, 403);
  }
  // NoWSS dials the http base URL, which upgrades as well.
  EXPECT_EQ(firstMessage(*c, "/cookie", &noWSS), "");

  // No answer at all: no body.
  const int closedPort = *platform::freeLoopbackPort();
  auto gone = *clientImpl::create({.Host = fmt::format("127.0.0.1:{}", closedPort), .NoTLS = true});
  auto ws = gone->dialWS(shortly(), "/echo", nullptr);
  ASSERT_FALSE(ws.ok());
  const std::string text = ws.error().text();
  // Only the start and end of the text are compared, because the part between them is the
  // connection error's own wording.
  EXPECT_EQ(text.rfind(fmt::format("websocket connection to ws://127.0.0.1:{}/echo failed: ", closedPort), 0), 0u)
      << text;
  EXPECT_TRUE(text.ends_with(", with body: <nil>")) << text;
  EXPECT_EQ(http::errorKind(ws.error()), http::ErrorKind::Refused) << text;
}

TEST_F(DialWSTest, TLSUsesTheClientsTrustedRoots) {
  const std::string base = fmt::format("https://localhost:{}", server_->tlsPort());
  auto trusting = *clientImpl::create({.BaseURL = base, .TrustedCertificatesPEM = ca_->certPEM()});
  EXPECT_EQ(trusting->baseWSURL(), fmt::format("wss://localhost:{}", server_->tlsPort()));
  auto ws = trusting->dialWS(shortly(), "/echo", nullptr);
  ASSERT_TRUE(ws.ok()) << ws.error();
  // The length is passed explicitly because the data starts with a zero byte, where a plain
  // literal would end and give an empty string.
  ASSERT_FALSE(ws->sendBinary(shortly(), std::string("\x00\x01\x02", 3)));
  auto m = ws->receive(shortly());
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->data, std::string("\x00\x01\x02", 3));

  // This client is not given the test CA, so the server's issuer is unknown to it and no websocket
  // is made.
  auto strict = *clientImpl::create({.BaseURL = base, .TrustedCertificatesPEM = std::string()});
  auto refused = strict->dialWS(shortly(), "/echo", nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(http::errorKind(refused.error()), http::ErrorKind::CertUnknownAuthority) << refused.error();
}

TEST_F(DialWSTest, SilentBackendEndsAtTheContextsDeadline) {
  testsupport::SilentListener silent;
  auto c = *clientImpl::create({.Host = fmt::format("127.0.0.1:{}", silent.port()), .NoTLS = true});
  // The deadline is 300 ms, and the five-second bound below leaves room for a slow machine while
  // still catching a dial that ignores its context.
  auto ctx = withTimeout(Context::background(), std::chrono::milliseconds(300));
  const auto start = Clock::now();
  auto ws = c->dialWS(ctx.ctx, "/echo", nullptr);
  ASSERT_FALSE(ws.ok());
  EXPECT_TRUE(ws.error().isStop()) << ws.error();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace kryvane::backend
