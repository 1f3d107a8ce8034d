#include "drovelith/support/async_mutex.hpp"

#include <atomic>
#include <mutex>

namespace drovelith {

using detail::Stage;

struct AsyncMutex::State : std::enable_shared_from_this<State> {
  using W = LockWaiter;

  explicit State(const SteadyClock& c) : clock(c) {}

  // The lock's word: kFree; kHeld, taken and released with one atomic step and no mutex; or
  // kQueued, held while waits may be queued, released under `mu` to hand the lock on. It stays
  // non-free while the lock passes from one owner to the next.
  static constexpr int kFree = 0;
  static constexpr int kHeld = 1;
  static constexpr int kQueued = 2;

  const SteadyClock& clock;
  mutable std::mutex mu;
  std::atomic<int> word{kFree};
  detail::WaitList<W> waiters;  // guarded by mu

  bool try_take() {
    int expected = kFree;
    return word.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
  }

  // Under mu: passes the lock to the oldest waiter, or frees it.
  void release_locked(detail::Batch& b) {
    if (waiters.empty()) {
      word.store(kFree, std::memory_order_release);
      return;
    }
    auto next = waiters.pop_front();
    word.store(waiters.empty() ? kHeld : kQueued, std::memory_order_release);
    detail::grant(b, shared_from_this(), next);
  }

  void unlock() {
    int expected = kHeld;
    if (word.compare_exchange_strong(expected, kFree, std::memory_order_release, std::memory_order_relaxed)) return;
    detail::Batch b;
    std::lock_guard lk(mu);
    release_locked(b);
  }

  void start(std::shared_ptr<W> w, std::optional<SteadyClock::time_point> deadline) {
    auto self = shared_from_this();
    detail::attach_cancellation(self, w);
    detail::Batch b;
    std::lock_guard lk(mu);
    // Marks the lock queued before the wait is, so that its owner's release comes here for it.
    int seen = word.load(std::memory_order_relaxed);
    for (;;) {
      if (seen == kFree) {
        if (word.compare_exchange_weak(seen, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) break;
      } else if (seen == kHeld) {
        if (word.compare_exchange_weak(seen, kQueued, std::memory_order_relaxed, std::memory_order_relaxed)) break;
      } else {
        break;
      }
    }
    if (seen == kFree) {
      detail::grant(b, self, w);
    } else if (deadline && *deadline <= clock.now()) {
      if (waiters.empty()) word.store(kHeld, std::memory_order_relaxed);
      detail::fail(b, self, w, WaitError::timed_out);
    } else {
      w->deadline = deadline;
      waiters.push_back(w);
      if (deadline) detail::arm_alarm(clock, self, w);
    }
  }

  void abort(const std::shared_ptr<W>& w) { end_wait(w, WaitError::aborted); }
  void expire(const std::shared_ptr<W>& w) { end_wait(w, WaitError::timed_out); }

  void end_wait(const std::shared_ptr<W>& w, WaitError e) {
    detail::Batch b;
    std::lock_guard lk(mu);
    if (w->stage == Stage::waiting) {
      waiters.erase(*w);
      // The owner, whoever it is now, releases it without the mutex again.
      if (waiters.empty()) word.store(kHeld, std::memory_order_relaxed);
      detail::fail(b, shared_from_this(), w, e);
    } else if (w->stage == Stage::granted && e == WaitError::aborted) {
      // Handed the lock but not resumed yet: settle() passes it on instead.
      w->cancel_requested = true;
    }
  }

  void settle(const std::shared_ptr<W>& w) {
    std::optional<LockResult> r;
    {
      detail::Batch b;
      std::lock_guard lk(mu);
      if (w->stage == Stage::granted && w->cancel_requested) {
        release_locked(b);
        r.emplace(Err{WaitError::aborted});
      } else if (w->stage == Stage::granted) {
        r.emplace(Guard(shared_from_this()));
      } else {
        r.emplace(Err{w->error});
      }
      w->stage = Stage::done;
    }
    w->invoke(std::move(*r));
  }
};

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() noexcept {
  if (auto s = std::move(state_)) s->unlock();
}

AsyncMutex::AsyncMutex(const SteadyClock& clock) : clock_(&clock), state_(std::make_shared<State>(clock)) {}

AsyncMutex::~AsyncMutex() = default;

AsyncMutex::LockResult AsyncMutex::try_lock() {
  if (!state_->try_take()) return Err{WaitError::would_block};
  return Guard(state_);
}

bool AsyncMutex::is_locked() const { return state_->word.load(std::memory_order_acquire) != State::kFree; }

std::size_t AsyncMutex::waiter_count() const {
  std::lock_guard lk(state_->mu);
  return state_->waiters.size();
}

void AsyncMutex::start_lock(const std::shared_ptr<State>& state, std::shared_ptr<LockWaiter> w,
                            std::optional<SteadyClock::time_point> deadline) {
  state->start(std::move(w), deadline);
}

}  // namespace drovelith
