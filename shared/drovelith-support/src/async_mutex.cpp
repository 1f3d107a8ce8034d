#include "drovelith/support/async_mutex.hpp"

#include <mutex>

namespace drovelith {

using detail::Stage;

struct AsyncMutex::State : std::enable_shared_from_this<State> {
  using W = LockWaiter;

  explicit State(const SteadyClock& c) : clock(c) {}

  const SteadyClock& clock;
  mutable std::mutex mu;
  bool locked = false;  // stays true while the lock passes from one owner to the next
  detail::WaitList<W> waiters;

  // Under mu: passes the lock to the oldest waiter, or frees it.
  void release_locked(detail::Batch& b) {
    if (waiters.empty()) {
      locked = false;
      return;
    }
    detail::grant(b, shared_from_this(), waiters.pop_front());
  }

  void unlock() {
    detail::Batch b;
    std::lock_guard lk(mu);
    release_locked(b);
  }

  void start(std::shared_ptr<W> w, std::optional<SteadyClock::time_point> deadline) {
    auto self = shared_from_this();
    detail::attach_cancellation(self, w);
    detail::Batch b;
    std::lock_guard lk(mu);
    if (!locked) {
      locked = true;
      detail::grant(b, self, w);
    } else if (deadline && *deadline <= clock.now()) {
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
  std::lock_guard lk(state_->mu);
  if (state_->locked) return Err{WaitError::would_block};
  state_->locked = true;
  return Guard(state_);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lk(state_->mu);
  return state_->locked;
}

std::size_t AsyncMutex::waiter_count() const {
  std::lock_guard lk(state_->mu);
  return state_->waiters.size();
}

void AsyncMutex::start_lock(const std::shared_ptr<State>& state, std::shared_ptr<LockWaiter> w,
                            std::optional<SteadyClock::time_point> deadline) {
  state->start(std::move(w), deadline);
}

}  // namespace drovelith
