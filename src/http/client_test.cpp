/*
 * Drives the client over real sockets against an nginx that serves two generated files and a few
 * canned locations. The fixture starts that server once for the whole suite, and its tests read
 * from it without changing it, so they can run in any order. Connections and cookies live in the
 * Client, so a test about reuse or the jar holds on to one client, while the others take a fresh
 * one per request. Tests that need another origin or a proxy start a second nginx that points back
 * at the shared one.
 */
#include "http/client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "http/errors.h"
#include "platform/net.h"
#include "support/nginx.h"
#include "support/scopedenv.h"
#include "support/tempdir.h"

namespace kryvane::http {
namespace {

using testsupport::Nginx;
using testsupport::NginxOptions;
using testsupport::TempDir;
using testsupport::writeFile;

class HTTPClientTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The directory comes first because the server
  // options take its path.
  static void SetUpTestSuite() {
    root_ = new TempDir();
    writeFile(root_->path() / "hello.txt", "hello world\n");
    // 1 MiB, well under the default 8 MiB body limit, so it fails only where a test lowers the
    // limit, refuses it in the sink or cuts the time.
    writeFile(root_->path() / "big.bin", std::string(1 << 20, 'x'));
    NginxOptions o;
    o.root = root_->path().string();
    // /echo joins its variables with bars, and an unset one leaves nothing between two bars. In
    // /slow/ the rewrite strips the prefix, and "break" keeps the request in this location so that
    // its rate limit applies: at 2 KiB per second big.bin needs over eight minutes.
    o.serverConfig = R"(
      location = /echo { return 200 "$request_method|$http_cookie|$http_content_type|$http_expect|$http_user_agent|$request_body"; }
      location = /set-cookie { add_header Set-Cookie "jar=kept; Path=/"; return 200 "set"; }
      location = /loop { return 302 /loop; }
      location = /to-hello { return 302 /hello.txt; }
      location = /post-redirect { return 301 /echo; }
      location = /fail { return 500 "broken"; }
      location /slow/ { rewrite ^/slow(/.*)$ $1 break; limit_rate 2k; }
    )";
    nginx_ = new Nginx(o);
  }
  // The server goes before the directory it serves from.
  static void TearDownTestSuite() {
    delete nginx_;
    delete root_;
  }
  static std::string url(const std::string& path) { return nginx_->baseURL() + path; }
  // Each call makes a client with its own connections and an empty jar; a test that needs shared
  // state must keep the returned client. EXPECT is used because ASSERT returns without a value and
  // would not compile in a function that returns one.
  static Client client(const ClientOptions& o = {}) {
    auto c = Client::create(o);
    EXPECT_TRUE(c.ok());
    return *c;
  }

  // Plain pointers, so that the suite hooks decide when the server and directory are created and
  // destroyed, not static initialization.
  static TempDir* root_;
  static Nginx* nginx_;
};
TempDir* HTTPClientTest::root_ = nullptr;
Nginx* HTTPClientTest::nginx_ = nullptr;

// The lower-case "etag" also exercises the case-insensitive lookup. The length is 12: eleven
// characters and the newline.
TEST_F(HTTPClientTest, GetReturnsBodyAndValidators) {
  auto r = client().send(Context::background(), {.url = url("/hello.txt")});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello world\n");
  EXPECT_TRUE(r->header("etag").has_value());
  EXPECT_TRUE(r->header("Last-Modified").has_value());
  EXPECT_EQ(r->contentLength, 12);
}

// A sink takes a 2xx body piece by piece instead of the response; other
// answers' bodies are collected as usual, and the limit holds for both.
TEST_F(HTTPClientTest, ASinkTakesTheBodyOfASuccessOnly) {
  struct Case {
    std::string path;
    int64_t limit;
    int status;  // 0: the request fails
    size_t sunk;
    std::string body;
  } cases[] = {
      {"/big.bin", 8 << 20, 200, 1 << 20, ""},
      {"/fail", 8 << 20, 500, 0, "broken"},
      {"/to-hello", 8 << 20, 200, 12, ""},  // the redirect's own body is not the sink's
      {"/big.bin", 1000, 0, 0, ""},         // refused on its announced length
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string sunk;
    Request req{.url = url(c.path), .bodyLimit = c.limit, .bodySink = [&sunk](std::string_view piece) {
                  sunk.append(piece);
                  return Error();
                }};
    auto r = client().send(Context::background(), req);
    // Checked before the failing case leaves the loop, so the 1000-byte row also proves that no
    // piece reached the sink before the 1048576-byte body was refused.
    EXPECT_EQ(sunk.size(), c.sunk);
    if (c.status == 0) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(errorKind(r.error()), ErrorKind::BodyTooLarge) << r.error();
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
}

// The sink's refusal (a full disk) ends the transfer with the sink's error.
TEST_F(HTTPClientTest, ASinkErrorEndsTheTransfer) {
  size_t calls = 0;
  Request req{.url = url("/big.bin"), .bodySink = [&calls](std::string_view /*piece*/) {
                ++calls;
                return Error("write cache-1: No space left on device");
              }};
  auto r = client().send(Context::background(), req);
  ASSERT_FALSE(r.ok());
  // The text is layered: method and URL, then the step that failed, then the sink's own words
  // unchanged.
  EXPECT_EQ(r.error().text(),
            "Get \"" + url("/big.bin") + "\": storing the response body: write cache-1: No space left on device");
  // The body is far larger than one piece, so a count of one shows that no further piece is
  // offered after the refusal.
  EXPECT_EQ(calls, 1U);
  // The lane's connection is dropped with the transfer; the next request works.
  auto next = client().send(Context::background(), {.url = url("/hello.txt")});
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(next->body, "hello world\n");
}

// An announced length of 1048576 with no body following must neither make the client wait for the
// bytes nor count as a truncated answer.
TEST_F(HTTPClientTest, HeadGivesLengthWithoutBody) {
  auto r = client().send(Context::background(), {.method = "HEAD", .url = url("/big.bin")});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->contentLength, 1 << 20);
  EXPECT_TRUE(r->body.empty());
  auto missing = client().send(Context::background(), {.method = "HEAD", .url = url("/nope")});
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
}

// Sends the validators of the first answer back one at a time, so each proves itself alone. A 304
// is a 3xx status but must come back as the response, not be followed as a redirect.
TEST_F(HTTPClientTest, ConditionalRequestsGet304) {
  Client c = client();
  auto first = c.send(Context::background(), {.url = url("/hello.txt")});
  ASSERT_TRUE(first.ok());
  auto etag = first->header("ETag");
  auto lastModified = first->header("Last-Modified");
  ASSERT_TRUE(etag && lastModified);
  auto byTag = c.send(Context::background(), {.url = url("/hello.txt"), .headers = {{"If-None-Match", *etag}}});
  ASSERT_TRUE(byTag.ok());
  EXPECT_EQ(byTag->status, 304);
  EXPECT_TRUE(byTag->body.empty());
  auto byDate =
      c.send(Context::background(), {.url = url("/hello.txt"), .headers = {{"If-Modified-Since", *lastModified}}});
  ASSERT_TRUE(byDate.ok());
  EXPECT_EQ(byDate->status, 304);
}

TEST_F(HTTPClientTest, StatusesAreResponsesNotErrors) {
  auto r = client().send(Context::background(), {.url = url("/fail")});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "broken");
}

// The client is created outside the loop because the connection belongs to it. The first request
// reports one new connection, the other 19 report none, and the total stays at one.
TEST_F(HTTPClientTest, ConsecutiveRequestsShareOneConnection) {
  Client c = client();
  for (int i = 0; i < 20; ++i) {
    auto r = c.send(Context::background(), {.url = url("/hello.txt")});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->newConnections, i == 0 ? 1 : 0);
  }
  EXPECT_EQ(c.connectionsOpened(), 1);
}

TEST_F(HTTPClientTest, ConcurrentRequestsEachSucceed) {
  Client c = client();
  std::vector<std::thread> threads;
  threads.reserve(4);
  // Atomic because four threads add to it. Four threads with ten requests each give the 40
  // expected below, and a failed request or wrong body shows up as a lower count.
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 10; ++j) {
        auto r = c.send(Context::background(), {.url = url("/hello.txt")});
        if (r.ok() && r->body == "hello world\n") {
          ++ok;
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(ok.load(), 40);
  // An upper bound, not an equality: a thread that starts after another has finished may reuse its
  // connection.
  EXPECT_LE(c.connectionsOpened(), 4);
}

// By default libcurl labels a POST body as a form and may add Expect to a larger one, so a
// 4096-byte body without a content type would reveal either header. The five bars enclose only
// empty fields; the last is empty too, since nginx's "return" answers without reading the body
// into its variable.
TEST_F(HTTPClientTest, SendsNoHeadersBeyondTheUsualOnes) {
  auto r =
      client().send(Context::background(), {.method = "POST", .url = url("/echo"), .body = std::string(4096, 'b')});
  ASSERT_TRUE(r.ok()) << r.error();
  // No cookie, no content type, no Expect, no user agent were added.
  EXPECT_EQ(r->body, "POST|||||");
}

TEST_F(HTTPClientTest, RedirectsAreFollowedAndLoopsEnd) {
  Client c = client();
  auto r = c.send(Context::background(), {.url = url("/to-hello")});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->body, "hello world\n");
  EXPECT_EQ(r->url, url("/hello.txt"));

  // The 301 turns the POST into a GET, and the echoed method in the first four characters shows
  // what reached the redirect's target.
  auto post = c.send(Context::background(), {.method = "POST", .url = url("/post-redirect"), .body = "x"});
  ASSERT_TRUE(post.ok()) << post.error();
  EXPECT_EQ(post->body.substr(0, 4), "GET|");

  auto loop = c.send(Context::background(), {.url = url("/loop")});
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(errorKind(loop.error()), ErrorKind::TooManyRedirects);
  EXPECT_NE(loop.error().text().find("stopped after 10 redirects"), std::string::npos) << loop.error();
}

// Both requests must use the same client, since the jar is filled by the first and read by the
// second. The two cookies are searched for separately, so their order in the header does not
// matter.
TEST_F(HTTPClientTest, CookieJarKeepsServerCookies) {
  Client c = client();
  ASSERT_TRUE(c.send(Context::background(), {.url = url("/set-cookie")}).ok());
  auto r = c.send(Context::background(), {.url = url("/echo"), .cookie = "KX_AUTH=s1"});
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r->body.find("jar=kept"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("KX_AUTH=s1"), std::string::npos) << r->body;
  // A fresh client has an empty jar.
  auto fresh = client().send(Context::background(), {.url = url("/echo")});
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->body.find("jar=kept"), std::string::npos);
}

TEST_F(HTTPClientTest, RequestCookieIsNotSentToAnotherHost) {
  // 127.0.0.1 redirects to localhost: another host for cookies.
  NginxOptions o;
  o.root = root_->path().string();
  // The redirect leads to the shared server's /echo, which prints the cookies it received; a
  // leaked cookie would therefore appear in the body. Doubled braces are fmt's escape for single
  // ones.
  o.serverConfig = fmt::format("location = /away {{ return 302 http://localhost:{}/echo; }}", nginx_->port());
  Nginx other(o);
  auto r = client().send(Context::background(), {.url = other.baseURL() + "/away", .cookie = "KX_AUTH=secret"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->body.find("secret"), std::string::npos) << r->body;
}

// The transfer would run for minutes, so only the cancellation can end it early. It must return
// within 100 ms of the planned cancellation at 300 ms, by which time the headers have arrived and
// the failure counts as one in the body.
TEST_F(HTTPClientTest, CancelEndsASlowTransferPromptly) {
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c();
  });
  auto started = Clock::now();
  auto r = client().send(ctx, {.url = url("/slow/big.bin")});
  auto cancelledAt = started + std::chrono::milliseconds(300);
  auto ended = Clock::now();
  // Joined before the first ASSERT, which may leave the function: destroying a thread that is
  // still joinable terminates the program. The end time is taken before the join so that waiting
  // here is not measured.
  canceller.join();
  ASSERT_FALSE(r.ok()) << "status " << r->status;
  EXPECT_TRUE(r.error().isStop()) << r.error();
  EXPECT_EQ(errorKind(r.error()), ErrorKind::Canceled);
  ASSERT_NE(r.error().as<TransportError>(), nullptr);
  EXPECT_TRUE(r.error().as<TransportError>()->inBody);
  EXPECT_LT(ended - cancelledAt, std::chrono::milliseconds(100));
}

// The context is over before send() is called, so the request must fail with the stop error
// although the server could answer.
TEST_F(HTTPClientTest, EndedContextSendsNothing) {
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  auto r = client().send(ctx, {.url = url("/hello.txt")});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().isStop());
}

TEST_F(HTTPClientTest, TimeoutOptionLimitsTheWholeRequest) {
  ClientOptions o;
  o.timeout = std::chrono::milliseconds(200);
  auto r = client(o).send(Context::background(), {.url = url("/slow/big.bin")});
  ASSERT_FALSE(r.ok()) << "status " << r->status;
  // The client's own limit reports Timeout, distinct from the Canceled kind of an ended context.
  EXPECT_EQ(errorKind(r.error()), ErrorKind::Timeout) << r.error();
}

// Needs no server, hence no fixture. The first row relies on nothing listening on the free port,
// the second on the reserved .invalid domain never resolving; the last two are rejected for their
// URL.
TEST(HTTPClientErrors, ClassesOfTransportFailures) {
  auto port = platform::freeLoopbackPort();
  ASSERT_TRUE(port.ok());
  struct Case {
    std::string url;
    ErrorKind kind;
  } cases[] = {
      {fmt::format("http://127.0.0.1:{}/x", *port), ErrorKind::Refused},
      {"http://no-such-host.invalid/x", ErrorKind::NoSuchHost},
      {"ftp://127.0.0.1/x", ErrorKind::BadURL},
      {"not a url", ErrorKind::BadURL},
  };
  auto c = Client::create();
  ASSERT_TRUE(c.ok());
  for (const auto& tc : cases) {
    auto r = c->send(Context::background(), {.url = tc.url});
    ASSERT_FALSE(r.ok()) << tc.url;
    EXPECT_EQ(errorKind(r.error()), tc.kind) << tc.url << ": " << r.error();
  }
  auto r = c->send(Context::background(), {.url = fmt::format("http://127.0.0.1:{}/x", *port)});
  // rfind with position 0 can match only at the start, so this checks that the text begins with
  // the method and URL.
  EXPECT_EQ(r.error().text().rfind(fmt::format("Get \"http://127.0.0.1:{}/x\": ", *port), 0), 0u) << r.error();
}

TEST_F(HTTPClientTest, ProxyFromTheEnvironment) {
  // A forwarding nginx in front of the file server; the target name exists
  // only as far as the proxy is concerned.
  NginxOptions o;
  o.root = root_->path().string();
  o.serverConfig = fmt::format("location / {{ proxy_pass http://127.0.0.1:{}; }}", nginx_->port());
  Nginx proxy(o);
  testsupport::ScopedEnv env("HTTP_PROXY", proxy.baseURL());
  auto viaProxy = client().send(Context::background(), {.url = "http://repo.example.invalid/hello.txt"});
  auto excepted = [&] {
    // Set only while this lambda runs. The entry names the parent domain and must also cover
    // repo.example.invalid, so the client looks the name up itself and fails.
    testsupport::ScopedEnv noProxy("NO_PROXY", "example.invalid");
    return client().send(Context::background(), {.url = "http://repo.example.invalid/hello.txt"});
  }();
  // Loopback targets are never proxied.
  auto direct = client().send(Context::background(), {.url = url("/hello.txt")});
  ASSERT_TRUE(viaProxy.ok()) << viaProxy.error();
  EXPECT_EQ(viaProxy->body, "hello world\n");
  ASSERT_FALSE(excepted.ok());
  EXPECT_EQ(errorKind(excepted.error()), ErrorKind::NoSuchHost) << excepted.error();
  ASSERT_TRUE(direct.ok());
  // One entry for three requests: the excepted and the loopback one never reached the proxy.
  EXPECT_EQ(proxy.accessLog(1).size(), 1u);
}

}  // namespace
}  // namespace kryvane::http
