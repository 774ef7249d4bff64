// The client against a hostile backend: deep nesting, broken and endless
// error bodies, bytes that are not UTF-8.
#include <gtest/gtest.h>

#include <string>

#include "backend/clientimpl.h"
#include "devbackend.h"
#include "http/errors.h"
#include "support/rawserver.h"
#include "support/stack.h"

namespace kryvane::backend {
namespace {

using testsupport::runWithStack;
using testsupport::windowsThreadStack;

const char* kUUID = "4c4c4544-0042-3510-8051-b7c04f564d32";

// The result nests exactly `depth` objects, the innermost holding a null cause. For depth 2 it is
// {"error":"E","message":"M","cause":{"error":"E","message":"M","cause":null}}.
std::string nestedCauses(size_t depth) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += R"({"error":"E","message":"M","cause":)";
  s += "null";
  s += std::string(depth, '}');
  return s;
}

std::string nestedArrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(HostileJSON, NestingIsLimitedWhileReading) {
  // The reader refuses to open a container when 128 are already open, so 128 arrays pass and the
  // 129th fails. In the amendment case three levels (object, array, object) already surround the
  // nested arrays.
  struct Case {
    std::string name;
    std::string body;
    bool ok;
  } cases[] = {
      {"error body with 30,000 causes (about 1 MB)", nestedCauses(30000), false},
      {"amendment value in 50,000 arrays", R"({"amendments":[{"field":"x","value":)" + nestedArrays(50000) + "}]}",
       false},
      {"at the limit", nestedArrays(maxJSONDepth), true},
      {"one beyond", nestedArrays(maxJSONDepth + 1), false},
      {"causes up to the limit", nestedCauses(maxJSONDepth - 1), true},
  };
  for (const auto& tc : cases) {
    // Parsing and every later walk share this one stack, so recursion that grows too deep in any
    // of them shows up here. An ASSERT inside the lambda leaves only the lambda, and the loop goes
    // on with the next case.
    runWithStack(windowsThreadStack, [&] {
      auto j = firstJSONValue(tc.body);
      ASSERT_EQ(j.ok(), tc.ok) << tc.name;
      if (!tc.ok) {
        // The text carries the value of maxJSONDepth, so changing that constant means changing
        // this literal too.
        EXPECT_EQ(j.error().text(), "json: nesting deeper than 128 levels") << tc.name;
        return;
      }
      // Copies, decoders and the writer walk it on this stack.
      Json copy = *j;
      (void)copy.dump();
      // The array case stops at the copy and the dump, because errorBodyFromJSON answers an array
      // with a type error.
      if (j->is_object()) {
        ErrorBody b;
        EXPECT_FALSE(errorBodyFromJSON(*j, b)) << tc.name;
        (void)errorBodyToJSON(b).dump();
      }
    });
  }
}

// Each bad byte is replaced on its own: the lone \xe9 becomes one U+FFFD, and the three bytes of
// the surrogate become three. Bad bytes in an unknown key or its value do not keep the known
// fields from being read.
TEST(HostileJSON, BytesThatAreNotUTF8BecomeReplacementCharacters) {
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {"{\"message\":\"caf\xe9\"}", "caf\xef\xbf\xbd"},
      {"{\"unknown\xff\":\"\xc0\xaf\",\"message\":\"ok\"}", "ok"},
      {"{\"message\":\"\xed\xa0\x80\"}", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // an encoded surrogate
  };
  for (const auto& tc : cases) {
    auto j = firstJSONValue(tc.body);
    ASSERT_TRUE(j.ok()) << j.error();
    ErrorBody b;
    ASSERT_FALSE(errorBodyFromJSON(*j, b));
    EXPECT_EQ(b.Message, tc.message);
  }
  // The repair turns \xff into U+FFFD before parsing, which cannot begin a JSON value, so the {}
  // behind it is never reached.
  EXPECT_FALSE(firstJSONValue("\xff{}").ok());  // outside a string it is still not JSON
}

// Every test gets a server of its own, so a fault added in one does not reach the next.
class HostileBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<devbackend::Server>(devbackend::Options{});
    ASSERT_TRUE(server_->start());
  }
  std::shared_ptr<clientImpl> client() { return *clientImpl::create({.Host = server_->hostPort(), .NoTLS = true}); }
  // The URL the client is expected to name in its error texts, built from the server's own base
  // URL.
  std::string paramsURL() const { return fmt::format("{}/vm/machines/{}/params", server_->baseURL(), kUUID); }
  std::unique_ptr<devbackend::Server> server_;
};

// The body breaks off inside a string. The error must still carry the 503 from the status line,
// fall back to the code "unknown", and keep the transport's cause in its chain, where errorKind
// finds it.
TEST_F(HostileBackendTest, ABrokenErrorBodyKeepsItsStatus) {
  server_->addFault({.path = "/vm/machines/", .mode = "truncate", .status = 503, .body = R"({"message":"bu)"});
  Error e = client()->GetPreregParams(kUUID, [](const Json&) { return Error(); });
  ASSERT_TRUE(e);
  const std::string prefix = fmt::format(
      "Request failed with url: {} and with status: 503: Failed to read body of "
      "response: Get \"{}\": ",
      paramsURL(), paramsURL());
  // rfind with position 0 can match only at the start, so this checks a prefix. What follows it is
  // the transport's own wording, which is left open.
  EXPECT_EQ(e.text().rfind(prefix, 0), 0u) << e;
  ASSERT_NE(e.as<ErrorResponse>(), nullptr);
  EXPECT_EQ(e.as<ErrorResponse>()->StatusCode(), 503);
  EXPECT_EQ(e.as<ErrorResponse>()->ErrorCode(), "unknown");
  EXPECT_EQ(http::errorKind(e), http::ErrorKind::Closed);
}

TEST_F(HostileBackendTest, LongErrorBodiesAreCutInTheErrorText) {
  // 100 * 1024 is the 102400 that the cut message reports.
  const std::string plain(size_t{100} * 1024, 'p');
  server_->addFault({.path = "/vm/machines/", .status = 500, .body = plain, .contentType = "text/plain"});
  server_->addFault({.path = "/vm/machines/", .status = 500, .body = R"({"message":")" + plain + R"("})"});
  // One request for each fault: the plain text body and the JSON message must end in the same cut
  // text.
  for (int i = 0; i < 2; ++i) {
    Error e = client()->GetPreregParams(kUUID, [](const Json&) { return Error(); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e.as<ErrorResponse>()->Message, std::string(4096, 'p') + "... [cut: 102400 bytes in all]");
    // The cut message takes 4126 bytes, which leaves fewer than 900 for the URL and the status
    // around it.
    EXPECT_LT(e.text().size(), 5000u);
  }
}

TEST(HostileBackend, AnEndlessErrorBodyEndsAtTheReplyLimit) {
  testsupport::RawServer server([](testsupport::RawConn& c) {
    if (c.readRequest().empty()) return;
    c.write("HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\n\r\n");
    const std::string block(1 << 16, 'e');
    // Without a Content-Length the body lasts until the connection closes. The loop ends only when
    // a write fails, so the client has to hang up first; 64 of these blocks make up the 4194304
    // bytes it accepts.
    while (c.write(block)) {
    }
  });
  auto c = *clientImpl::create({.BaseURL = server.baseURL()});
  Error e = c->GetPreregParams(kUUID, [](const Json&) { return Error(); });
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("with status: 500: Failed to read body of response: "), std::string::npos) << e;
  EXPECT_NE(e.text().find("response body exceeds 4194304 bytes"), std::string::npos) << e;
  EXPECT_EQ(http::errorKind(e), http::ErrorKind::BodyTooLarge);
}

TEST(HostileBackend, AStopDuringAnErrorBodyIsStillAStop) {
  testsupport::RawServer server([](testsupport::RawConn& c) {
    if (c.readRequest().empty()) return;
    c.write("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\nsome");
    // Four of the promised 100 bytes are sent and the connection stays open, so the client is
    // still waiting for the body when the cancel comes after 200 ms.
    c.hold(std::chrono::seconds(10));
  });
  auto c = *clientImpl::create({.BaseURL = server.baseURL()});
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread stopper([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c();
  });
  Error e = c->GetPreregParamsContext(ctx, kUUID, [](const Json&) { return Error(); });
  // Join before the first ASSERT: a failed one returns at once, and destroying a thread that is
  // still joinable ends the process.
  stopper.join();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.isStop()) << e;
  EXPECT_EQ(e.as<ErrorResponse>()->StatusCode(), 500);
}

}  // namespace
}  // namespace kryvane::backend
