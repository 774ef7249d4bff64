// Host and account names, and stack traces, as the self-check reports them.
#include "platform/system.h"

#include <gtest/gtest.h>

#include "platform/buildtarget.h"
#include "platform/stacktrace.h"

#include <algorithm>
#include <stdexcept>

namespace kryvane::platform {
namespace {

TEST(System, HostAndUserNames) {
  auto host = hostName();
  ASSERT_TRUE(host.ok()) << host.error();
  EXPECT_FALSE(host->empty());
  EXPECT_EQ(host->find('\0'), std::string::npos);
  auto user = currentUserName();
  ASSERT_TRUE(user.ok()) << user.error();
  EXPECT_FALSE(user->empty());
  if (builtForWindows) {
    EXPECT_NE(user->find('\\'), std::string::npos) << "DOMAIN\\user: " << *user;
  }
}

[[gnu::noinline]] std::string traceFromHere(int skip) { return stackTrace(skip); }

TEST(System, StackTraceNamesFramesInnermostFirst) {
  std::string trace = traceFromHere(0);
  ASSERT_TRUE(trace.starts_with("#0 ")) << trace;
  EXPECT_NE(trace.find("\n#1 "), std::string::npos) << trace;
  EXPECT_NE(trace.find("platform_test"), std::string::npos) << "frames name their module:\n" << trace;
  EXPECT_NE(trace.back(), '\n');
  // Each skipped frame is one line fewer.
  auto lines = [](const std::string& t) { return std::count(t.begin(), t.end(), '\n'); };
  EXPECT_EQ(lines(traceFromHere(1)), lines(trace) - 1);
}

TEST(System, ExceptionTypeName) {
  EXPECT_EQ(currentExceptionTypeName(), "unknown");
  try {
    throw std::out_of_range("x");
  } catch (...) {
    EXPECT_EQ(currentExceptionTypeName(), "std::out_of_range");
  }
}

}  // namespace
}  // namespace kryvane::platform
