// The client against peers that lie, stall or never stop: every answer is
// bounded in size and every wait in time.
#include <gtest/gtest.h>

#include <string>

#include "http/client.h"
#include "http/errors.h"
#include "support/rawserver.h"
#include "support/testpki.h"

namespace kryvane::http {
namespace {

using namespace std::chrono_literals;
using testsupport::RawConn;
using testsupport::RawServer;

Client client(const ClientOptions& o = {}) {
  auto c = Client::create(o);
  EXPECT_TRUE(c.ok());
  return *c;
}

// Answers every request with `head` and then `body`, once.
RawServer::Handler answer(std::string head, std::string body = {}) {
  return [head = std::move(head), body = std::move(body)](RawConn& c) {
    if (c.readRequest().empty()) return;
    c.write(head);
    c.write(body);
    c.hold(5s);  // keep the connection: the client must end on its own
  };
}

// A chunked body that never ends.
void endlessBody(RawConn& c) {
  if (c.readRequest().empty()) return;
  c.write("HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\n");
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
  while (c.write(chunk)) {
  }
}

TEST(HostilePeer, BodyLongerThanTheLimitFailsAndNamesTheURL) {
  struct Case {
    std::string name;
    RawServer::Handler handler;
  } cases[] = {
      {"endless chunked error body", endlessBody},
      {"announced length above the limit", answer("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n", "hello")},
      {"unannounced body above the limit",
       answer("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", std::string((1 << 20) + 1, 'y'))},
  };
  for (const auto& tc : cases) {
    RawServer server(tc.handler);
    const std::string url = server.baseURL() + "/file";
    auto r = client().send(Context::background(), {.url = url, .bodyLimit = 1 << 20});
    ASSERT_FALSE(r.ok()) << tc.name;
    EXPECT_EQ(errorKind(r.error()), ErrorKind::BodyTooLarge) << tc.name << ": " << r.error();
    EXPECT_EQ(r.error().text(), fmt::format("Get \"{}\": response body exceeds 1048576 bytes", url)) << tc.name;
  }
}

// The same answers with a request that cuts the body: the status stands,
// the first bytes are kept, nothing past the limit is read or held.
TEST(HostilePeer, ACutBodyKeepsTheStatusAndTheFirstBytes) {
  // NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): a table's columns in reading order
  struct Case {
    std::string name;
    RawServer::Handler handler;
    int status;
    std::string reason;
    size_t bodySize;
    bool truncated;
  } cases[] = {
      {"endless chunked error body", endlessBody, 500, "Internal Server Error", 1 << 20, true},
      {"announced length above the limit",
       answer("HTTP/1.1 503 Come Back Later\r\nContent-Length: 3145728\r\n\r\n", std::string(3 << 20, 'z')), 503,
       "Come Back Later", 1 << 20, true},
      {"unannounced body above the limit",
       answer("HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n\r\n", std::string((9 << 20) + 1, 'y')), 503,
       "Service Unavailable", 1 << 20, true},
      {"a body within the limit", answer("HTTP/1.1 599\r\nContent-Length: 2\r\n\r\n", "ok"), 599, "", 2, false},
  };
  for (const auto& tc : cases) {
    RawServer server(tc.handler);
    Request req{.url = server.baseURL() + "/info", .bodyLimit = 1 << 20, .truncateBody = true};
    auto [ctx, cancel] = withTimeout(Context::background(), 10s);
    auto r = client().send(ctx, req);
    ASSERT_TRUE(r.ok()) << tc.name << ": " << r.error();
    EXPECT_EQ(r->status, tc.status) << tc.name;
    EXPECT_EQ(r->reason, tc.reason) << tc.name;
    EXPECT_EQ(r->body.size(), tc.bodySize) << tc.name;
    EXPECT_EQ(r->truncated, tc.truncated) << tc.name;
  }
}

TEST(HostilePeer, AFalseLengthCostsNoMemoryAndEndsAsAClosedConnection) {
  // 1 GiB announced and allowed, 5 bytes sent: nothing is reserved on the
  // header's word, and the short body is a transport failure.
  RawServer server([](RawConn& c) {
    if (c.readRequest().empty()) return;
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\nhello");
  });
  auto r = client().send(Context::background(), {.url = server.baseURL() + "/x", .bodyLimit = int64_t{1} << 31});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(errorKind(r.error()), ErrorKind::Closed) << r.error();
  EXPECT_TRUE(r.error().as<TransportError>()->inBody);
}

TEST(HostilePeer, AnnouncedBodyIsHeldOnceWithoutSlack) {
  const std::string body((20 << 20) + 123, 'z');
  RawServer server(answer(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body.size()), body));
  auto r = client().send(Context::background(), {.url = server.baseURL() + "/big", .bodyLimit = 64 << 20});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->body.size(), body.size());
  EXPECT_TRUE(r->body == body);
  EXPECT_EQ(r->body.capacity(), body.size());
}

TEST(HostilePeer, EndlessHeadersAreRefused) {
  RawServer server([](RawConn& c) {
    if (c.readRequest().empty()) return;
    c.write("HTTP/1.1 200 OK\r\n");
    const std::string line = "X-Filler: " + std::string(1000, 'h') + "\r\n";
    while (c.write(line)) {
    }
  });
  auto r = client().send(Context::background(), {.url = server.baseURL() + "/h"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(errorKind(r.error()), ErrorKind::BodyTooLarge) << r.error();
}

TEST(HostilePeer, SilentPeersEndAsTimeouts) {
  ClientOptions o;
  o.stallTimeout = 300ms;
  struct Case {
    std::string name;
    RawServer::Handler handler;
    bool inBody;
  } cases[] = {
      // Accepts the request and never answers (the stuck poller).
      {"no answer",
       [](RawConn& c) {
         c.readRequest();
         c.hold(10s);
       },
       false},
      // Headers, some body, then silence.
      {"stalled body", answer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", "partial"), true},
  };
  for (const auto& tc : cases) {
    RawServer server(tc.handler);
    auto started = Clock::now();
    auto r = client(o).send(Context::background(), {.url = server.baseURL() + "/s"});
    auto took = Clock::now() - started;
    ASSERT_FALSE(r.ok()) << tc.name;
    EXPECT_EQ(errorKind(r.error()), ErrorKind::Timeout) << tc.name << ": " << r.error();
    EXPECT_NE(r.error().text().find("no data received for 300ms"), std::string::npos) << r.error();
    EXPECT_EQ(r.error().as<TransportError>()->inBody, tc.inBody) << tc.name;
    EXPECT_LT(took, 5s) << tc.name;  // ended by the limit, not by the server
  }
}

TEST(HostilePeer, ATrickleKeepsTheRequestAlive) {
  // One byte every 100 ms is slow but not silent.
  RawServer server([](RawConn& c) {
    if (c.readRequest().empty()) return;
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n");
    for (int i = 0; i < 8 && c.hold(100ms); ++i) c.write("t");
    c.hold(5s);
  });
  ClientOptions o;
  o.stallTimeout = 300ms;
  auto r = client(o).send(Context::background(), {.url = server.baseURL() + "/t"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->body, "tttttttt");
}

TEST(HostilePeer, TLSHandshakeHasItsOwnLimit) {
  // The TCP connection is accepted by the kernel; no TLS byte ever comes.
  testsupport::SilentListener silent;
  ClientOptions o;
  o.tlsHandshakeTimeout = 300ms;
  o.trustedRootsPEM = testsupport::TestCA("kryvane test CA").certPEM();
  auto started = Clock::now();
  auto r = client(o).send(Context::background(), {.url = fmt::format("https://127.0.0.1:{}/", silent.port())});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(errorKind(r.error()), ErrorKind::Timeout) << r.error();
  EXPECT_NE(r.error().text().find("TLS handshake not completed within 300ms"), std::string::npos) << r.error();
  EXPECT_LT(Clock::now() - started, 5s);
}

TEST(HostilePeer, StopEndsAHeldRequestAtOnce) {
  RawServer server([](RawConn& c) {
    c.readRequest();
    c.hold(10s);
  });
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread stopper([c = cancel] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  auto r = client().send(ctx, {.url = server.baseURL() + "/held"});
  stopper.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().isStop()) << r.error();
}

}  // namespace
}  // namespace kryvane::http
