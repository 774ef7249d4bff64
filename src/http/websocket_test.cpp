/*
 * Drives the websocket client end to end, first against one server that the fixture shares over
 * its suite, then against scripted peers that write raw bytes. The fixture creates a CA, issues
 * the server's certificate from it and keeps both for all its tests, while dial() makes a new
 * client for each connection. Echo checks go through expectEcho(), and lastClose() asks the server
 * over a further connection how an earlier one ended, so its result depends on which connection
 * finished last. The scripted tests use neither the CA nor that server: a peer computes the accept
 * value itself and appends broken frames to its 101 answer.
 */
#include "http/websocket.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <thread>

#include "base/base64.h"
#include "http/errors.h"
#include "support/rawserver.h"
#include "support/scopedenv.h"
#include "support/testpki.h"
#include "support/wsserver.h"

namespace kryvane::http {
namespace {

using testsupport::RawConn;
using testsupport::RawServer;
using testsupport::TestCA;
using testsupport::WSServer;

// This name is also in the server's certificate, so a TLS dial through the proxy can pass the host
// check.
constexpr std::string_view kProxiedName = "ws.kryvane.test";

class WebSocketTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test. The CA has to come first, because it issues the
  // certificate the server starts with.
  static void SetUpTestSuite() {
    ca_ = new TestCA("kryvane websocket test CA");
    // Names only: the server's address is not one of them.
    testsupport::CertSpec spec;
    spec.dnsNames = {"localhost", std::string(kProxiedName)};
    auto cert = ca_->issue(spec);
    server_ = new WSServer(cert.certPEM, cert.keyPEM);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete ca_;
  }
  // With trustTestCA false no extra root is set, so the test server's certificate leads to no
  // known authority.
  static Client client(bool trustTestCA = true) {
    ClientOptions o;
    if (trustTestCA) {
      o.trustedRootsPEM = ca_->certPEM();
    }
    return *Client::create(o);
  }
  // The 20 seconds cover the dial alone; each later send, receive or close brings its own context.
  static Result<WebSocket> dial(const std::string& url, WebSocketOptions o = {}, std::string cookie = {}) {
    auto ctx = withTimeout(Context::background(), std::chrono::seconds(20));
    return dialWebSocket(ctx.ctx, client(), {.url = url, .cookie = std::move(cookie), .options = o});
  }
  // The limit starts at the call. A test that passes shortly() anew gives each operation 10
  // seconds, one that stores the result shares a single 10 seconds between its operations.
  static Context shortly() { return withTimeout(Context::background(), std::chrono::seconds(10)).ctx; }
  // The close code the server saw on its last finished connection.
  static std::string lastClose(const std::string& expected) {
    // Polls, since the server may record a close a little after the client's call has returned: up
    // to 50 tries with 20 ms pauses, about one second of sleep. A failed dial or receive yields
    // its error text, which then shows up in the caller's EXPECT_EQ.
    std::string seen;
    for (int i = 0; i < 50; ++i) {
      auto ws = dial(server_->url("/lastclose"));
      if (!ws.ok()) {
        return ws.error().text();
      }
      auto m = ws->receive(shortly());
      seen = m.ok() ? m->data : m.error().text();
      if (seen == expected) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return seen;
  }
  // An Error converts to true when something failed, so ASSERT_FALSE here means the send worked. A
  // failed ASSERT leaves only this helper, and the calling test goes on.
  static void expectEcho(WebSocket& ws, MessageType type, const std::string& data) {
    ASSERT_FALSE(ws.send(shortly(), type, data));
    auto m = ws.receive(shortly());
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(m->type, type);
    EXPECT_EQ(m->data, data);
  }
  static TestCA* ca_;
  static WSServer* server_;
};
TestCA* WebSocketTest::ca_ = nullptr;
WSServer* WebSocketTest::server_ = nullptr;

// The 256 bytes are not valid UTF-8, so they may travel only as Binary. They are also more than
// the 125 bytes a short frame length can hold. The counter is an int because a char could not
// reach 256 and end the loop.
std::string allBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) {
    s.push_back(static_cast<char>(i));
  }
  return s;
}

TEST_F(WebSocketTest, EchoOverPlainAndTLS) {
  for (const std::string& url : {server_->url("/echo"), server_->tlsURL("/echo")}) {
    SCOPED_TRACE(url);
    auto ws = dial(url);
    ASSERT_TRUE(ws.ok()) << ws.error();
    expectEcho(*ws, MessageType::Text, "hello websocket");
    // An empty message must still arrive as a message of its own, not be skipped.
    expectEcho(*ws, MessageType::Text, "");
    expectEcho(*ws, MessageType::Binary, allBytes());
    // Longer than one fragment (64 KiB) and than the 16-bit length form.
    expectEcho(*ws, MessageType::Binary, std::string(200000, 'z'));
    // With the default fragment size of 65536 the 200000 bytes above leave as three full fragments
    // and one of 3392 bytes.
    EXPECT_FALSE(ws->close(shortly()));
  }
  EXPECT_EQ(lastClose("1000"), "1000");
}

TEST_F(WebSocketTest, FragmentedMessagesBothWays) {
  // The server answers each message in three fragments; the client sends
  // its messages in fragments of 5 bytes.
  auto ws = dial(server_->url("/fragments"), {.writeFragmentSize = 5});
  ASSERT_TRUE(ws.ok()) << ws.error();
  // The text is 37 bytes long, so it leaves as seven fragments of 5 bytes and one of 2. A fragment
  // may end inside a two-byte character, so UTF-8 can only be judged across the joined message.
  expectEcho(*ws, MessageType::Text, "a message in several fragments, \xc3\xa9t\xc3\xa9");
  expectEcho(*ws, MessageType::Binary, allBytes());
}

TEST_F(WebSocketTest, CookieAndHeadersReachTheServer) {
  // One context serves every call of this test, so they share its 10 seconds.
  auto ctx = shortly();
  auto ws = dialWebSocket(ctx, client(),
                          {.url = server_->url("/cookie"), .headers = {{"X-Test", "yes"}}, .cookie = "KX_AUTH=abc"});
  ASSERT_TRUE(ws.ok()) << ws.error();
  auto m = ws->receive(ctx);
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->data, "KX_AUTH=abc");
  // A header or cookie that would split the request is refused before
  // anything is sent.
  for (const WebSocketRequest& bad :
       {WebSocketRequest{.url = server_->url("/echo"), .cookie = "a=b\r\nX-Evil: 1"},
        WebSocketRequest{.url = server_->url("/echo"), .headers = {{"X-Test", "a\nb"}}}}) {
    // The cookie would add a header line of its own; the header value holds a lone LF, which
    // lenient parsers also take as a line end.
    EXPECT_FALSE(dialWebSocket(ctx, client(), bad).ok());
  }
}

TEST_F(WebSocketTest, RefusedUpgradeKeepsTheAnswer) {
  auto ws = dial(server_->url("/refuse"));
  ASSERT_FALSE(ws.ok());
  const auto* he = ws.error().as<HandshakeError>();
  ASSERT_NE(he, nullptr) << ws.error();
  EXPECT_EQ(he->response.status, 403);
  EXPECT_EQ(he->response.body, "no entry for this client\n");
  // badHandshake() appends a reason in parentheses only when it is given one, so a plain refusal
  // must leave exactly this text.
  EXPECT_EQ(ws.error().text(), "websocket: bad handshake");
}

TEST_F(WebSocketTest, PingIsAnsweredAndServerCloseIsReported) {
  auto ws = dial(server_->url("/pinger"));
  ASSERT_TRUE(ws.ok()) << ws.error();
  // The ping is answered inside this call, which returns only the data message that follows it.
  auto m = ws->receive(shortly());
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->data, "pong seen");

  auto closing = dial(server_->url("/close"));
  ASSERT_TRUE(closing.ok()) << closing.error();
  auto end = closing->receive(shortly());
  ASSERT_FALSE(end.ok());
  const auto* ce = end.error().as<CloseError>();
  ASSERT_NE(ce, nullptr) << end.error();
  EXPECT_EQ(ce->code, 4000);
  EXPECT_EQ(ce->reason, "bye");
  // True means an error: once the close frame was met, sending fails, and the next receive reports
  // the CloseError again.
  EXPECT_TRUE(closing->sendText(shortly(), "late"));
  EXPECT_TRUE(closing->receive(shortly()).error().as<CloseError>() != nullptr);
}

TEST_F(WebSocketTest, OversizedFrameIsRefusedAndTheConnectionCloses) {
  // The server sends 100000 bytes in one frame; this client takes 64 KiB.
  auto ws = dial(server_->url("/big"), {.maxFrameSize = 65536});
  ASSERT_TRUE(ws.ok()) << ws.error();
  auto m = ws->receive(shortly());
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(errorKind(m.error()), ErrorKind::BodyTooLarge) << m.error();
  // Asked before the next dial in this test, because another finished connection would replace the
  // code the server remembers.
  EXPECT_EQ(lastClose("1009"), "1009");
  EXPECT_TRUE(ws->sendText(shortly(), "after"));

  // The same message is refused by the message limit when it comes in
  // frames that each fit.
  auto frag = dial(server_->url("/fragments"), {.maxMessageSize = 1000});
  ASSERT_TRUE(frag.ok()) << frag.error();
  // maxMessageSize limits only what is received, so sending 1500 bytes works. The frames coming
  // back are far below the default frame limit of 1 MiB, and only their sum passes 1000.
  ASSERT_FALSE(frag->sendBinary(shortly(), std::string(1500, 'x')));
  auto m2 = frag->receive(shortly());
  ASSERT_FALSE(m2.ok());
  EXPECT_EQ(errorKind(m2.error()), ErrorKind::BodyTooLarge) << m2.error();
}

TEST_F(WebSocketTest, ReceiveEndsWithItsContextAndTheConnectionGoesOn) {
  auto ws = dial(server_->url("/echo"));
  ASSERT_TRUE(ws.ok()) << ws.error();
  auto c = withCancel(Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c.cancel();
  });
  const auto start = Clock::now();
  auto m = ws->receive(c.ctx);
  // Joined before any ASSERT, since a failed ASSERT returns from the test and destroying a
  // joinable std::thread terminates the program.
  canceller.join();
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(m.error().isStop()) << m.error();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

  // A receive on one thread while another sends.
  std::thread receiver([&] {
    auto r = ws->receive(shortly());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->data, "from the other thread");
  });
  // Gives the receiver time to be waiting already when the send starts. The result does not depend
  // on it, as a message sent earlier would be read later.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // EXPECT rather than ASSERT, so that the join below is reached even when the send fails.
  EXPECT_FALSE(ws->sendText(shortly(), "from the other thread"));
  receiver.join();
}

TEST_F(WebSocketTest, TLSServerMustBeTrustedAndNamed) {
  auto ctx = shortly();
  auto untrusted = dialWebSocket(ctx, client(false), {.url = server_->tlsURL("/echo")});
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(errorKind(untrusted.error()), ErrorKind::CertUnknownAuthority) << untrusted.error();
  // The CA is trusted this time, so only the host check can fail: the certificate lists DNS names
  // and the URL uses an IP address.
  auto wrongName = dialWebSocket(ctx, client(), {.url = server_->tlsURL("/echo", "127.0.0.1")});
  ASSERT_FALSE(wrongName.ok());
  EXPECT_EQ(errorKind(wrongName.error()), ErrorKind::CertWrongHost) << wrongName.error();
}

TEST_F(WebSocketTest, ThroughACONNECTProxy) {
  // The proxy knows the name; this machine does not, so only a tunnel
  // through the proxy reaches the server.
  testsupport::Squid proxy({{std::string(kProxiedName), "127.0.0.1"}});
  // Set before the dials, whose clients are created afterwards. Being declared after the proxy, it
  // is destroyed before it.
  testsupport::ScopedEnv env({{"HTTPS_PROXY", proxy.url()}, {"HTTP_PROXY", proxy.url()}});
  const std::string host(kProxiedName);
  auto secure = dial(server_->tlsURL("/echo", host));
  auto plain = dial(fmt::format("ws://{}:{}/echo", host, server_->port()));
  ASSERT_TRUE(secure.ok()) << secure.error();
  ASSERT_TRUE(plain.ok()) << plain.error();
  expectEcho(*secure, MessageType::Text, "through the tunnel");
  expectEcho(*plain, MessageType::Binary, allBytes());
  EXPECT_FALSE(secure->close(shortly()));
  EXPECT_FALSE(plain->close(shortly()));
  // Read after both closes, because Squid logs a CONNECT when its tunnel ends.
  auto log = proxy.accessLog(2);
  ASSERT_EQ(log.size(), 2u);
  for (const auto& line : log) {
    EXPECT_NE(line.find("CONNECT " + host + ":"), std::string::npos) << line;
  }
}

// ---- scripted peers ----

std::string acceptFor(const std::string& request) {
  // Works out the answer apart from the client's own code. The key is 16 bytes in base64, hence 24
  // characters, and the 20-byte SHA-1 digest becomes 28. A request without the header gives an
  // empty value, which the client refuses.
  const std::string marker = "Sec-WebSocket-Key: ";
  size_t at = request.find(marker);
  if (at == std::string::npos) {
    return {};
  }
  std::string key = request.substr(at + marker.size(), 24) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(key.data(), key.size(), md.data(), &len, EVP_sha1(), nullptr);
  return base64Encode(std::string_view(reinterpret_cast<const char*>(md.data()), len));
}

std::string upgradeAnswer(const std::string& accept) {
  // The blank line ends the head. Cases below append frames right behind it in the same write, so
  // the client must keep bytes it has read past the head.
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         accept + "\r\n\r\n";
}

TEST(WebSocketHostileTest, SilentServerEndsAtTheDeadline) {
  testsupport::SilentListener silent;
  auto cli = *Client::create();
  const std::string url = fmt::format("ws://127.0.0.1:{}/echo", silent.port());
  auto ctx = withTimeout(Context::background(), std::chrono::milliseconds(300));
  const auto start = Clock::now();
  auto ws = dialWebSocket(ctx.ctx, cli, {.url = url});
  ASSERT_FALSE(ws.ok());
  // The context ended first here, so the error is a stop; below, the context has no end and the
  // handshake limit produces a Timeout instead.
  EXPECT_TRUE(ws.error().isStop()) << ws.error();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

  // The handshake limit alone ends it too, as a time-out.
  auto limited = dialWebSocket(Context::background(), cli,
                               {.url = url, .options = {.handshakeTimeout = std::chrono::milliseconds(300)}});
  ASSERT_FALSE(limited.ok());
  EXPECT_EQ(errorKind(limited.error()), ErrorKind::Timeout) << limited.error();
}

TEST(WebSocketHostileTest, InvalidAnswersAndFramesAreRefused) {
  struct Case {
    const char* name;
    // Takes the request because a valid accept value depends on the key in it.
    std::function<std::string(const std::string& request)> script;  // what the peer sends
    // True when the handshake itself must fail; false when the 101 is valid and the first
    // receive() must fail.
    bool dialFails;
  };
  const Case cases[] = {
      {"wrong accept", [](const std::string&) { return upgradeAnswer("bm90IHRoZSByaWdodCBvbmU="); }, true},
      {"not an upgrade",
       [](const std::string& r) {
         // The accept value is right, but the Upgrade and Connection headers are absent.
         return "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " + acceptFor(r) + "\r\n\r\n";
       },
       true},
      {"endless head", [](const std::string&) { return "HTTP/1.1 101 OK\r\nX: " + std::string(70000, 'a'); }, true},
      {"masked frame",
       [](const std::string& r) {
         // 0x81 is a final text frame, the second 0x81 the mask bit with length 1, and "abcd" the
         // mask; a server must not mask. The literal is split because \x81 would otherwise take
         // "abcd" in as further hex digits.
         return upgradeAnswer(acceptFor(r)) +
                "\x81\x81"
                "abcd"
                "x";
       },
       false},
      {"reserved bits", [](const std::string& r) { return upgradeAnswer(acceptFor(r)) + "\xc1\x01x"; }, false},
      {"text not UTF-8", [](const std::string& r) { return upgradeAnswer(acceptFor(r)) + "\x81\x02\xff\xfe"; }, false},
      {"huge length",
       [](const std::string& r) {
         // 0x7f announces a 64-bit length, here 2^63 - 1, so it has to be refused from the header
         // alone.
         return upgradeAnswer(acceptFor(r)) + std::string("\x82\x7f\x7f\xff\xff\xff\xff\xff\xff\xff", 10);
       },
       false},
      {"long ping",
       [](const std::string& r) {
         // 0x7e announces a 16-bit length, 0x00c8 = 200, while a control frame may carry at most
         // 125 bytes. The explicit 4 keeps the zero byte in the string.
         return upgradeAnswer(acceptFor(r)) + std::string("\x89\x7e\x00\xc8", 4) + std::string(200, 'p');
       },
       false},
      {"stray continuation", [](const std::string& r) { return upgradeAnswer(acceptFor(r)) + "\x80\x01x"; }, false},
  };
  auto cli = *Client::create();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Atomic because the peer's handler and the test's polling loop both use it, and declared
    // before the server whose handler refers to it.
    std::atomic<bool> peerSawClose{false};
    RawServer server([&](RawConn& conn) {
      std::string request = conn.readRequest();
      conn.write(c.script(request));
      // The client ends the connection: the read ends instead of waiting.
      (void)conn.readRequest();
      peerSawClose = true;
    });
    auto ctx = withTimeout(Context::background(), std::chrono::seconds(10));
    auto ws = dialWebSocket(ctx.ctx, cli, {.url = fmt::format("ws://127.0.0.1:{}/", server.port())});
    if (c.dialFails) {
      ASSERT_FALSE(ws.ok());
      // The dial must fail because of the answer, not because the 10 seconds ran out.
      EXPECT_FALSE(ws.error().isStop()) << ws.error();
      continue;
    }
    ASSERT_TRUE(ws.ok()) << ws.error();
    auto m = ws->receive(ctx.ctx);
    ASSERT_FALSE(m.ok());
    EXPECT_FALSE(m.error().isStop()) << m.error();
    // Waits up to 500 times 10 ms, 5 seconds. ws is still alive here, so the peer sees the end
    // only if the failed receive() dropped the connection, not through the destructor.
    for (int i = 0; i < 500 && !peerSawClose; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(peerSawClose);
  }
}

}  // namespace
}  // namespace kryvane::http
