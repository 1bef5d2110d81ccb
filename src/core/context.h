// Cancellation context: a tree of cancellation scopes with optional deadlines, in the manner of Go's
// context package. A context is shared by pointer; cancelling a context cancels all its children.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/error.h"

namespace qlv::core {

inline const Error ErrCanceled = Error::New("context canceled");
inline const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;
  using CallbackId = std::uint64_t;

  // The root: never cancelled by itself.
  static ContextPtr Background();
  // A child of parent that is cancelled when parent is, or by Cancel().
  static ContextPtr WithCancel(const ContextPtr& parent);
  // A child that is also cancelled with ErrDeadlineExceeded at the deadline (or the parent's, if earlier).
  static ContextPtr WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
  static ContextPtr WithTimeout(const ContextPtr& parent, Clock::duration timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Cancels this context and its children with ErrCanceled. Idempotent: the first reason stays.
  void Cancel() { cancel(ErrCanceled); }

  bool Done() const;
  // ErrCanceled, ErrDeadlineExceeded or the empty error while not done.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Blocks until done. WaitFor gives true when the context is done, false when the time ran out first.
  void Wait() const;
  bool WaitFor(Clock::duration d) const;

  // Runs fn once when the context is cancelled: right away, on this thread, when it already is;
  // otherwise on the cancelling thread. fn must not block for long. The id removes it again.
  CallbackId OnCancel(std::function<void()> fn);
  // After this returns the callback will not start; one already running may still be finishing.
  void RemoveOnCancel(CallbackId id);

 private:
  struct Private {};

 public:
  Context(Private, std::optional<Clock::time_point> deadline) : deadline_(deadline) {}

 private:
  void cancel(const Error& reason);
  void attachToParent(const ContextPtr& parent);

  // Invariant after construction.
  const std::optional<Clock::time_point> deadline_;
  std::weak_ptr<Context> parent_;
  CallbackId parentCallback_ = 0;
  std::uint64_t timerId_ = 0;

  // Shared, guarded by mu_.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Error err_;
  CallbackId nextId_ = 1;
  std::map<CallbackId, std::function<void()>> callbacks_;
};

// Sleeps for d or until ctx is done; gives false when ctx ended the sleep.
bool SleepFor(const ContextPtr& ctx, Context::Clock::duration d);

}  // namespace qlv::core
