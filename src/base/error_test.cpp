/*
 * Checks error chains from three sides: the text they print, the identity of their links and the
 * payloads they carry. The cases set text against identity, since equal words must not make two
 * errors equal. A short last test covers Result, which holds either a value or such an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace kryvane {
namespace {

TEST(Error, NilAndText) {
  Error nil;
  EXPECT_FALSE(nil);
  EXPECT_EQ(nil.text(), "<nil>");
  EXPECT_EQ(fmt::format("{}", nil), "<nil>");
  EXPECT_FALSE(nil.wrap("failed to x")) << "wrapping nil stays nil";

  // Each wrap goes in front, so the last one added is read first, and cause() strips just that
  // one.
  Error e = Error("boom").wrap("failed to read").wrap("failed to start");
  EXPECT_TRUE(e);
  EXPECT_EQ(e.text(), "failed to start: failed to read: boom");
  EXPECT_EQ(e.message(), "failed to start");
  EXPECT_EQ(e.cause().text(), "failed to read: boom");
  EXPECT_EQ(e.root().text(), "boom");
  EXPECT_EQ(fmt::format("x {}", e), "x failed to start: failed to read: boom");
}

TEST(Error, SentinelsMatchByIdentityAlongTheChain) {
  static const Error errNotFound = Error::sentinel("file not found");
  // Same words but a separate node, so is() must reject it.
  Error same_text("file not found");
  Error wrapped = errNotFound.wrap("failed to get x");
  EXPECT_TRUE(wrapped.is(errNotFound));
  EXPECT_FALSE(same_text.is(errNotFound));
  EXPECT_FALSE(Error().is(errNotFound));
  EXPECT_EQ(wrapped.root(), errNotFound);
}

struct ExitStatus {
  int code;
};

TEST(Error, TypedPayloadFoundThroughWraps) {
  Error cause("exit status 3");
  // The chain is wrap, payload node, cause. Text ends at the payload node, so "exit status 3" is
  // not printed, yet root() goes on to it.
  Error e = Error::withPayload(ExitStatus{3}, "command failed", cause).wrap("failed to run");
  ASSERT_NE(e.as<ExitStatus>(), nullptr);
  EXPECT_EQ(e.as<ExitStatus>()->code, 3);
  EXPECT_EQ(e.as<int>(), nullptr);
  EXPECT_EQ(e.text(), "failed to run: command failed");
  EXPECT_EQ(e.root(), cause) << "the payload's cause continues the chain";
}

TEST(Error, StopIsTheRootCause) {
  EXPECT_TRUE(errCanceled().wrap("failed to download").isStop());
  EXPECT_TRUE(errDeadlineExceeded().wrap("a").wrap("b").isStop());
  // This error has its own node, so it is no stop although it prints like the sentinel.
  EXPECT_FALSE(Error("context canceled").isStop()) << "texts alone do not count";
  EXPECT_EQ(errCanceled().text(), "context canceled");
  EXPECT_EQ(errDeadlineExceeded().text(), "context deadline exceeded");
}

TEST(Result, ValueOrError) {
  Result<int> ok(5);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  EXPECT_FALSE(ok.error());
  Result<std::string> bad(Error("no"));
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "no");
  EXPECT_EQ(bad.valueOr("x"), "x");
}

}  // namespace
}  // namespace kryvane
