/*
 * Runs the network functions against the host itself, so the tests expect little more than a
 * working IPv4 loopback. Both forms of lookupHost are used: the plain one resolves in the caller's
 * thread, the one with a context in a worker thread unless the context has already ended.
 */
#include "platform/net.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kryvane::platform {
namespace {

TEST(LookupHost, LocalhostResolves) {
  auto r = lookupHost("localhost");
  ASSERT_TRUE(r.ok()) << r.error();
  // Hosts differ in which loopback family localhost maps to, so either address will do.
  EXPECT_TRUE(std::find(r->begin(), r->end(), "127.0.0.1") != r->end() ||
              std::find(r->begin(), r->end(), "::1") != r->end());
}

TEST(LookupHost, MissingNameIsNotFound) {
  // .invalid never resolves (RFC 6761); the resolver answers from its own
  // rules or the local hosts file without a network round trip.
  auto r = lookupHost("no-such-host.invalid");
  ASSERT_FALSE(r.ok());
  const auto* le = r.error().as<LookupError>();
  ASSERT_NE(le, nullptr);
  EXPECT_TRUE(le->notFound) << r.error();
}

TEST(LookupHost, EndedContextReturnsAtOnce) {
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  // localhost would resolve, so the stop error comes from the ended context, which lookupHost
  // checks before it starts a thread.
  auto r = lookupHost(ctx, "localhost");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().isStop()) << r.error();
  auto live = lookupHost(Context::background(), "localhost");
  ASSERT_TRUE(live.ok()) << live.error();
}

TEST(InterfaceAddresses, IncludesLoopbackInIndexOrder) {
  auto r = interfaceAddresses();
  ASSERT_TRUE(r.ok()) << r.error();
  bool loopback = false;
  for (size_t i = 0; i < r->size(); ++i) {
    const auto& a = (*r)[i];
    EXPECT_TRUE(a.bytes.size() == 4 || a.bytes.size() == 16);
    if (a.bytes == std::vector<uint8_t>{127, 0, 0, 1}) {
      loopback = true;
    }
    if (i > 0) {
      // Equal indexes are allowed, as one interface may have several addresses.
      EXPECT_LE((*r)[i - 1].interfaceIndex, a.interfaceIndex);
    }
  }
  EXPECT_TRUE(loopback);
}

TEST(FreeLoopbackPort, GivesAPort) {
  auto r = freeLoopbackPort();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_GT(*r, 0);
  EXPECT_LT(*r, 65536);
}

}  // namespace
}  // namespace kryvane::platform
