// A wait group: background tasks register with Add and leave with Done; Wait blocks until none is left.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/thread_edge.h"

namespace qlv::core {

class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ <= 0) {
      count_ = 0;
      cv_.notify_all();
    }
  }
  void Done() { Add(-1); }

  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return count_ == 0; });
  }

  // True when every task left within d.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [this] { return count_ == 0; });
  }

  // Runs fn on a new detached thread registered on the group for its whole run. The callable, and
  // with it everything it captured, is destroyed before the group is told the task is done: once Wait
  // returns, no task still holds an object that the caller may be about to tear down. An exception fn
  // lets out is reported (core::RunGuarded) and the task counts as ended.
  template <typename Fn>
  void Go(Fn&& fn) {
    auto task = std::make_unique<std::decay_t<Fn>>(std::forward<Fn>(fn));
    Add(1);
    std::thread([this, task = std::move(task)]() mutable {
      RunGuarded("background task", *task);
      task.reset();
      Done();
    }).detach();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace qlv::core
