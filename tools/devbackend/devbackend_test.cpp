// The reference backend's own answers to malformed input, and its admin
// interface kept to loopback.
#include "devbackend.h"

#include <gtest/gtest.h>

#include "http/client.h"

namespace kryvane::devbackend {
namespace {

// Drives a real server over HTTP and checks the statuses and JSON bodies it answers. GoogleTest
// builds a new fixture for each test, so state set through the admin interface in one test does
// not reach the next. SetUp must start the server before a test asks for its URLs, since the ports
// are picked at bind time.
class DevBackendTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.start()); }
  Result<http::Response> send(const std::string& method, const std::string& url, const std::string& body) {
    return client_.send(Context::background(), {.method = method, .url = url, .body = body});
  }
  // Default options leave both ports at 0 and set no certificate, so the URLs are plain HTTP on
  // free ports.
  Server server_{Options{}};
  http::Client client_ = *http::Client::create();
};

TEST_F(DevBackendTest, MalformedInputGets400WithTheErrorBody) {
  struct Case {
    std::string path, body, message;
  } cases[] = {
      {"/vm/internal/register", "not json", "request body is not JSON"},
      {"/vm/internal/register", "[1]", "request body is not a JSON object"},
      {"/vm/internal/register", R"({"id":5,"pubkey":{}})", ""},  // a member of the wrong type
      {"/session/new/vm", R"({"vmID":[]})", ""},
  };
  for (const auto& tc : cases) {
    auto r = send("POST", server_.baseURL() + tc.path, tc.body);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 400) << tc.path << " " << tc.body << ": " << r->body;
    // With exceptions off, a body that is not JSON yields a discarded value, which fails the
    // is_object check below and prints the body.
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r->body;
    EXPECT_EQ(j["error"], "badRequest");
    // An empty message marks the wrong-type cases, where only the status and error code are
    // pinned.
    if (!tc.message.empty()) {
      EXPECT_EQ(j["message"], tc.message);
    }
  }
}

TEST_F(DevBackendTest, AdminInterfaceIsALoopbackServerOfItsOwn) {
  // rfind from position 0 can match only at the start, so 0 means the prefix is there.
  EXPECT_EQ(server_.adminBaseURL().rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_NE(server_.adminPort(), server_.port());
  // The API server does not answer admin paths.
  auto onAPI = send("PUT", server_.baseURL() + "/admin/info", R"({"version":"9.9.9"})");
  ASSERT_TRUE(onAPI.ok());
  EXPECT_EQ(onAPI->status, 404);
  auto onAdmin = send("PUT", server_.adminBaseURL() + "/admin/info", R"({"version":"9.9.9"})");
  ASSERT_TRUE(onAdmin.ok());
  EXPECT_EQ(onAdmin->status, 204);
  // Reading through the API port shows that both servers share one state.
  auto info = client_.send(Context::background(), {.url = server_.baseURL() + "/info"});
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(nlohmann::json::parse(info->body)["version"], "9.9.9");
  // An array is valid JSON but not a fault object.
  auto bad = send("POST", server_.adminBaseURL() + "/admin/faults", "[]");
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(bad->status, 400);
}

}  // namespace
}  // namespace kryvane::devbackend
