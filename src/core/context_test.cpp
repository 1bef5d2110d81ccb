/*
 * Tests how cancellation passes down the context tree, how deadlines fire and are inherited, how
 * callbacks are removed, and SleepFor. Waits use generous upper bounds such as 5s, so a slow
 * machine only delays a passing test.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qlv::core {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenNotParents) {
  auto root = Context::Background();
  auto child = Context::WithCancel(root);
  auto grandchild = Context::WithCancel(child);
  auto sibling = Context::WithCancel(root);

  // Cancelling the middle node must reach its descendant but neither its parent nor its sibling.
  child->Cancel();
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(grandchild->Done());
  EXPECT_TRUE(Is(grandchild->Err(), ErrCanceled));
  EXPECT_FALSE(root->Done());
  EXPECT_FALSE(sibling->Done());

  // A child of a cancelled context starts cancelled.
  EXPECT_TRUE(Context::WithCancel(child)->Done());
}

TEST(ContextTest, DeadlineCancelsWithDeadlineExceeded) {
  auto root = Context::Background();
  auto ctx = Context::WithTimeout(root, 20ms);
  EXPECT_TRUE(ctx->WaitFor(5s));
  EXPECT_TRUE(Is(ctx->Err(), ErrDeadlineExceeded));
  auto child = Context::WithCancel(ctx);
  EXPECT_TRUE(Is(child->Err(), ErrDeadlineExceeded));

  // A later deadline under an earlier one keeps the earlier.
  auto outer = Context::WithTimeout(root, 1h);
  // The 2h deadline falls after outer's 1h deadline, so WithDeadline returns a plain child that
  // carries outer's deadline.
  auto inner = Context::WithTimeout(outer, 2h);
  EXPECT_EQ(inner->Deadline(), outer->Deadline());
  // A negative timeout puts the deadline in the past, so the context is already cancelled when it
  // is returned.
  EXPECT_TRUE(Is(Context::WithTimeout(root, -1s)->Err(), ErrDeadlineExceeded));
}

// Contexts destroyed before their deadline leave the deadline thread nothing dangling to wait on.
TEST(ContextTest, ManyShortLivedDeadlines) {
  auto root = Context::Background();
  for (int i = 0; i < 200; ++i) {
    // Timeouts run from 1 to 3 ms and only even iterations wait 2 ms, so some contexts fire and
    // others are destroyed while their entry is still queued.
    auto ctx = Context::WithTimeout(root, std::chrono::milliseconds(1 + i % 3));
    if (i % 2 == 0) ctx->WaitFor(2ms);
  }
  EXPECT_TRUE(Context::WithTimeout(root, 1ms)->WaitFor(5s));
}

TEST(ContextTest, CallbacksRunOnceAndCanBeRemoved) {
  auto ctx = Context::WithCancel(Context::Background());
  std::atomic<int> calls{0};
  // Had this callback run, calls would end at 101 rather than 1.
  auto removed = ctx->OnCancel([&] { calls += 100; });
  ctx->OnCancel([&] { calls += 1; });
  ctx->RemoveOnCancel(removed);
  std::thread t([&] { ctx->Cancel(); });
  ctx->Wait();
  t.join();
  // The second Cancel finds err_ already set and runs nothing.
  ctx->Cancel();
  EXPECT_EQ(calls.load(), 1);
  ctx->OnCancel([&] { calls += 10; });  // already done: runs at once
  EXPECT_EQ(calls.load(), 11);
}

TEST(ContextTest, SleepForEndsEarlyOnCancel) {
  auto ctx = Context::WithCancel(Context::Background());
  std::thread t([&] { ctx->Cancel(); });
  EXPECT_FALSE(SleepFor(ctx, 1h));
  t.join();
  EXPECT_TRUE(SleepFor(Context::Background(), 1ms));
}

}  // namespace
}  // namespace qlv::core
