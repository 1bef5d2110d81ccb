/*
 * Implements cancellation contexts. Each child registers a callback on its parent in
 * attachToParent, so a cancel travels down the tree as callbacks run after the lock is released.
 * Deadlines go into one process-wide DeadlineTimer, whose thread reaches its context through a
 * weak pointer. Destroying a context removes both its timer entry and its parent callback.
 */
#include "core/context.h"

#include "core/thread_edge.h"

#include <thread>

namespace qlv::core {

namespace {

// One process-wide thread fires deadlines. It is never joined: it lives as long as the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    // Allocated and never deleted, so the detached thread can keep using it during static
    // destruction.
    static auto* timer = new DeadlineTimer();
    return *timer;
  }

  std::uint64_t Add(Context::Clock::time_point at, std::weak_ptr<Context> ctx,
                    std::function<void(Context&)> fire) {
    std::lock_guard lock(mu_);
    const auto id = nextId_++;
    // The id in the key keeps entries with equal deadlines distinct and lets Remove find them. The
    // notify makes run recompute its wait, in case this deadline is now the earliest.
    queue_.emplace(std::make_pair(at, id), Item{std::move(ctx), std::move(fire)});
    cv_.notify_one();
    return id;
  }

  void Remove(std::uint64_t id) {
    std::lock_guard lock(mu_);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->first.second == id) {
        queue_.erase(it);
        return;
      }
    }
  }

 private:
  struct Item {
    std::weak_ptr<Context> ctx;
    std::function<void(Context&)> fire;
  };

  DeadlineTimer() {
    std::thread([this] { RunGuardedLoop("deadline timer", [this] { run(); }); }).detach();
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      // Copied: Remove() may erase the entry while this thread waits.
      const Context::Clock::time_point due = first->first.first;
      if (due > Context::Clock::now()) {
        // When woken early by Add, or spuriously, the loop re-reads the earliest entry.
        cv_.wait_until(lock, due);
        continue;
      }
      Item item = std::move(first->second);
      queue_.erase(first);
      // Unlocked while firing, so the cancel callbacks, and a ~Context run here when the last
      // reference drops, can call Remove without deadlocking.
      lock.unlock();
      if (auto ctx = item.ctx.lock()) item.fire(*ctx);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t nextId_ = 1;
  std::map<std::pair<Context::Clock::time_point, std::uint64_t>, Item> queue_;
};

}  // namespace

ContextPtr Context::Background() { return std::make_shared<Context>(Private{}, std::nullopt); }

ContextPtr Context::WithCancel(const ContextPtr& parent) {
  auto ctx = std::make_shared<Context>(Private{}, parent ? parent->deadline_ : std::nullopt);
  ctx->attachToParent(parent);
  return ctx;
}

ContextPtr Context::WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  // When the parent's deadline comes first, the new one could never fire, so a plain child is
  // returned instead; its Deadline() then equals the parent's.
  if (parent && parent->deadline_ && *parent->deadline_ <= deadline) return WithCancel(parent);
  auto ctx = std::make_shared<Context>(Private{}, deadline);
  ctx->attachToParent(parent);
  if (deadline <= Clock::now()) {
    ctx->cancel(ErrDeadlineExceeded);
  } else if (!ctx->Done()) {
    ctx->timerId_ =
        DeadlineTimer::Instance().Add(deadline, ctx, [](Context& c) { c.cancel(ErrDeadlineExceeded); });
  }
  return ctx;
}

ContextPtr Context::WithTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

void Context::attachToParent(const ContextPtr& parent) {
  if (!parent) return;
  parent_ = parent;
  // weak_from_this needs an owning shared_ptr, so this runs after make_shared rather than in the
  // constructor.
  std::weak_ptr<Context> weak = weak_from_this();
  parentCallback_ = parent->OnCancel([weak, p = std::weak_ptr<Context>(parent)] {
    auto self = weak.lock();
    auto par = p.lock();
    // The parent's error is passed on, so a deadline reaches children as ErrDeadlineExceeded.
    if (self) self->cancel(par ? par->Err() : ErrCanceled);
  });
}

Context::~Context() {
  if (timerId_) DeadlineTimer::Instance().Remove(timerId_);
  if (auto parent = parent_.lock(); parent && parentCallback_) parent->RemoveOnCancel(parentCallback_);
}

void Context::cancel(const Error& reason) {
  std::map<CallbackId, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    err_ = reason ? reason : ErrCanceled;
    callbacks.swap(callbacks_);
    cv_.notify_all();
  }
  // Callbacks run outside the lock and in registration order, so one may call back into this
  // context.
  for (auto& [id, fn] : callbacks) fn();
}

bool Context::Done() const {
  std::lock_guard lock(mu_);
  return static_cast<bool>(err_);
}

Error Context::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return static_cast<bool>(err_); });
}

bool Context::WaitFor(Clock::duration d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return static_cast<bool>(err_); });
}

Context::CallbackId Context::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!err_) {
      const auto id = nextId_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  // Ids start at 1, so 0 tells the caller that fn has already run and there is nothing to remove.
  return 0;
}

void Context::RemoveOnCancel(CallbackId id) {
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

bool SleepFor(const ContextPtr& ctx, Context::Clock::duration d) {
  if (!ctx) {
    std::this_thread::sleep_for(d);
    return true;
  }
  return !ctx->WaitFor(d);
}

}  // namespace qlv::core
