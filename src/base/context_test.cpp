/*
 * Drives contexts through their public calls and checks how an end travels: downward from parent
 * to child, never upward, and from a passed deadline or a cancel call into waits, sleeps and
 * callbacks. The contexts are built from the background root, so nothing but the test itself can
 * end them. The waits run on the real steady clock, so time limits meant to pass are a few
 * milliseconds, and those that must not pass are an hour or more. A broken wake-up therefore tends
 * to show as a hang rather than a failed check.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kryvane {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::background();
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err());
  EXPECT_FALSE(bg.waitUntil(Clock::now() + 1ms));
  EXPECT_FALSE(bg.deadline());
}

// The cancel hits the middle of three levels, so one call shows both directions: the grandchild
// below ends, the parent above keeps running.
TEST(Context, CancelEndsChildrenNotParents) {
  auto [parent, cancelParent] = withCancel(Context::background());
  auto [child, cancelChild] = withCancel(parent);
  auto [grandchild, cancelGrandchild] = withCancel(child);
  cancelChild();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_TRUE(grandchild.err().is(errCanceled()));
  EXPECT_FALSE(parent.done());
  cancelChild();  // a second call does nothing
  // The parent now ends with a child that has already ended, which must not disturb it.
  cancelParent();
  EXPECT_TRUE(parent.err().is(errCanceled()));
}

TEST(Context, ChildOfEndedParentIsEndedAtOnce) {
  auto [parent, cancel] = withCancel(Context::background());
  cancel();
  auto [child, cancelChild] = withCancel(parent);
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(child.err().isStop());
}

TEST(Context, DeadlinePasses) {
  auto [ctx, cancel] = withTimeout(Context::background(), 30ms);
  ASSERT_TRUE(ctx.deadline());
  EXPECT_FALSE(ctx.done());
  // Nobody calls cancel here, so this returns only if the deadline itself ends the context.
  ctx.waitDone();
  EXPECT_TRUE(ctx.err().is(errDeadlineExceeded()));
  // No wait comes before the check: a deadline already passed must end the context before
  // withDeadline returns.
  auto [past, cancelPast] = withDeadline(Context::background(), Clock::now() - 1s);
  EXPECT_TRUE(past.err().is(errDeadlineExceeded()));
}

TEST(Context, TimeoutsPastTheClocksRangeSaturate) {
  // Durations whose sum with now would wrap: centuries ahead never end,
  // centuries back have ended.
  const Clock::duration huge[] = {Clock::duration::max(), Clock::duration::max() - 1ns,
                                  std::chrono::duration_cast<Clock::duration>(std::chrono::hours(2562047))};
  for (Clock::duration d : huge) {
    const Clock::time_point now = Clock::now();
    // A sum that wrapped would land before now, so a bound of 1000 hours, tiny beside these
    // durations, is enough to tell saturation from wrapping.
    EXPECT_GT(deadlineAfter(d), now + 1000h);
    auto [ctx, cancel] = withTimeout(Context::background(), d);
    EXPECT_FALSE(ctx.done());
    EXPECT_GT(*ctx.deadline(), now + 1000h);
    EXPECT_FALSE(ctx.waitUntil(Clock::now() + 5ms));
    auto [child, cancelChild] = withTimeout(ctx, 1h);  // an earlier child deadline still counts
    EXPECT_LT(*child.deadline(), Clock::time_point::max());
    cancel();
    // Safe from blocking only because cancel() came first; true means the context ended, not that
    // the time ran out.
    EXPECT_TRUE(ctx.wait(d)) << "a wait for ever ends with the context";
    EXPECT_TRUE(child.err().is(errCanceled()));
  }
  EXPECT_EQ(deadlineAfter(Clock::duration::max()), Clock::time_point::max());
  EXPECT_LT(deadlineAfter(Clock::duration::min()), Clock::now() - 1000h);
  auto [past, cancelPast] = withTimeout(Context::background(), Clock::duration::min());
  EXPECT_TRUE(past.err().is(errDeadlineExceeded()));
  // A negative pause counts as a full one: nil, not a deadline error.
  EXPECT_FALSE(sleepContext(Context::background(), Clock::duration::min()));
}

TEST(Context, ParentDeadlineGovernsALaterChildDeadline) {
  auto [parent, cancel] = withTimeout(Context::background(), 20ms);
  auto [child, cancelChild] = withTimeout(parent, 1h);
  // The earlier limit wins, 20 ms against 1 h; otherwise waitDone below would block for an hour.
  EXPECT_EQ(child.deadline(), parent.deadline());
  child.waitDone();
  EXPECT_TRUE(child.err().is(errDeadlineExceeded()));
}

TEST(Context, SleepEndsAtOnceOnCancel) {
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = Clock::now();
  Error err = sleepContext(ctx, 1h);
  canceller.join();
  EXPECT_TRUE(err.is(errCanceled()));
  // The bound is loose for slow machines: far above the 20 ms before the cancel, far below the
  // hour asked for.
  EXPECT_LT(Clock::now() - start, 10s) << "the pause must end with the context";
  // An ended context returns at once; a full pause returns nil.
  EXPECT_TRUE(sleepContext(ctx, 1h).is(errCanceled()));
  EXPECT_FALSE(sleepContext(Context::background(), 1ms));
}

TEST(Context, OnDoneRunsOnceAndUnregisters) {
  std::atomic<int> calls{0};
  auto [ctx, cancel] = withCancel(Context::background());
  {
    // The handle dies at the closing brace, before the cancel. The amounts 100, 1 and 10 differ so
    // that the sum names the callbacks that ran: 1 after both cancels, 11 after the late one.
    CallbackHandle dropped = ctx.onDone([&] { calls += 100; });
  }
  CallbackHandle kept = ctx.onDone([&] { calls += 1; });
  cancel();
  cancel();
  EXPECT_EQ(calls, 1);
  CallbackHandle late = ctx.onDone([&] { calls += 10; });
  EXPECT_EQ(calls, 11) << "registering on an ended context runs at once";
}

// Races one cancel against registrations and child creation on four threads; 50 rounds vary the
// interleaving. Each thread must finish whether it comes before or after the cancel.
TEST(Context, ManyThreadsCancelAndRegisterSafely) {
  for (int round = 0; round < 50; ++round) {
    auto [ctx, cancel] = withCancel(Context::background());
    std::atomic<int> ran{0};
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, c = ctx] {
        CallbackHandle h = c.onDone([&] { ++ran; });
        auto [child, cc] = withCancel(c);
        child.waitDone();
      });
    }
    cancel();
    for (auto& t : threads) {
      t.join();
    }
    // Fewer than 4 is allowed, since a thread may drop its handle once its child ends, before its
    // callback has run. More than 4 would mean a callback ran twice.
    EXPECT_LE(ran, 4);
  }
}

}  // namespace
}  // namespace kryvane
