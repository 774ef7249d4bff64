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

[[gnu::noinline]] void throwOutOfRange() { throw std::out_of_range("x"); }

// An optimised build moves an exception handler into the function's cold
// part, a local symbol of its own.
[[gnu::noinline]] std::string traceFromHandler() {
  try {
    throwOutOfRange();
  } catch (const std::out_of_range&) {
    return stackTrace();
  }
  return {};
}

// Local functions and the handlers of any function, which the dynamic
// symbol table does not name, are named from the program's own symbols.
TEST(System, StackTraceNamesLocalFunctionsAndExceptionHandlers) {
  if (builtForWindows) {
    GTEST_SKIP() << "a Windows build carries no symbols the program can read";
  }
  std::string trace = traceFromHere(0);
  EXPECT_NE(trace.substr(0, trace.find('\n')).find("traceFromHere"), std::string::npos) << trace;
  trace = traceFromHandler();
  EXPECT_NE(trace.substr(0, trace.find('\n')).find("traceFromHandler"), std::string::npos) << trace;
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
