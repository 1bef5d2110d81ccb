#include "core/wait_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <utility>

#include "core/context.h"

namespace qlv::core {
namespace {

using namespace std::chrono_literals;

TEST(WaitGroupTest, WaitsForEveryTask) {
  WaitGroup wg;
  auto ctx = Context::WithCancel(Context::Background());
  std::atomic<int> finished{0};
  for (int i = 0; i < 4; ++i) {
    wg.Go([&] {
      ctx->Wait();
      ++finished;
    });
  }
  EXPECT_FALSE(wg.WaitFor(20ms));
  ctx->Cancel();
  wg.Wait();
  EXPECT_EQ(finished.load(), 4);
}

// Reports, when the one live copy of it is destroyed, whether the group had already been released.
class ReleaseProbe {
 public:
  ReleaseProbe(WaitGroup& wg, std::promise<bool>& released) : wg_(&wg), released_(&released) {}
  ReleaseProbe(ReleaseProbe&& other) noexcept
      : wg_(other.wg_), released_(std::exchange(other.released_, nullptr)) {}
  ReleaseProbe& operator=(ReleaseProbe&&) = delete;
  ~ReleaseProbe() {
    if (released_ != nullptr) released_->set_value(wg_->WaitFor(0ms));
  }

 private:
  WaitGroup* wg_;
  std::promise<bool>* released_;
};

// A task's callable, with what it captured, is gone before the group counts the task as done, so that
// a caller returning from Wait may tear down what the task held.
TEST(WaitGroupTest, DestroysTheTaskBeforeReleasingTheGroup) {
  WaitGroup wg;
  std::promise<bool> released;
  auto released_at_destruction = released.get_future();
  wg.Go([probe = ReleaseProbe(wg, released)] {});
  ASSERT_EQ(released_at_destruction.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(released_at_destruction.get()) << "the group was released before the task was destroyed";
  wg.Wait();
}

// Once Wait returns, no task still shares ownership of what it captured.
TEST(WaitGroupTest, WaitReturnsAfterTheCapturesAreReleased) {
  WaitGroup wg;
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  wg.Go([held = std::move(held)] {});
  wg.Wait();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace qlv::core
