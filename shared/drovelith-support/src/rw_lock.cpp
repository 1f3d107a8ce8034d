#include "drovelith/support/rw_lock.hpp"

#include <atomic>
#include <mutex>
#include <optional>

namespace drovelith {

using detail::Stage;

struct RwLock::State : std::enable_shared_from_this<State> {
  using W = RwWaiter;

  // The lock's word: the shares held (kReader each, grants not yet resumed included), kWriter
  // while a writer holds it, and kQueued while waits are queued. Without kQueued a share or the
  // lock is taken and given back with one atomic step and no mutex (the reader task takes a
  // share per frame); with it every change is made under `mu`, which hands the lock on in order.
  static constexpr std::size_t kQueued = 1;
  static constexpr std::size_t kWriter = 2;
  static constexpr std::size_t kReader = 4;

  mutable std::mutex mu;
  std::atomic<std::size_t> word{0};
  detail::WaitList<W> waiters;  // guarded by mu; not empty exactly while kQueued is set

  bool try_share() {
    std::size_t seen = word.load(std::memory_order_relaxed);
    while ((seen & (kQueued | kWriter)) == 0) {
      if (word.compare_exchange_weak(seen, seen + kReader, std::memory_order_acquire, std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }

  bool try_own() {
    std::size_t expected = 0;
    return word.compare_exchange_strong(expected, kWriter, std::memory_order_acquire, std::memory_order_relaxed);
  }

  // Under mu: admits waits from the head of the queue while they fit, in order.
  void dispatch_locked(detail::Batch& b) {
    while (!waiters.empty()) {
      W& head = waiters.front();
      const std::size_t now = word.load(std::memory_order_relaxed);
      if (head.payload) {
        if ((now & ~kQueued) != 0) break;
        word.fetch_or(kWriter, std::memory_order_relaxed);
      } else {
        if ((now & kWriter) != 0) break;
        word.fetch_add(kReader, std::memory_order_relaxed);
      }
      detail::grant(b, shared_from_this(), waiters.pop_front());
    }
    if (waiters.empty()) word.fetch_and(~kQueued, std::memory_order_release);
  }

  // Under mu.
  void release_locked(bool as_writer, detail::Batch& b) {
    if (as_writer) {
      word.fetch_and(~kWriter, std::memory_order_release);
    } else {
      word.fetch_sub(kReader, std::memory_order_release);
    }
    dispatch_locked(b);
  }

  void release(bool as_writer) {
    std::size_t seen = word.load(std::memory_order_relaxed);
    while ((seen & kQueued) == 0) {
      const std::size_t next = as_writer ? seen & ~kWriter : seen - kReader;
      if (word.compare_exchange_weak(seen, next, std::memory_order_release, std::memory_order_relaxed)) return;
    }
    detail::Batch b;
    std::lock_guard lk(mu);
    release_locked(as_writer, b);
  }

  void start(std::shared_ptr<W> w, bool as_writer) {
    auto self = shared_from_this();
    detail::attach_cancellation(self, w);
    detail::Batch b;
    std::lock_guard lk(mu);
    w->payload = as_writer;
    // Takes the lock if the wait fits, or marks the word queued before the wait is, so that the
    // holders' releases come here for it.
    std::size_t seen = word.load(std::memory_order_relaxed);
    bool fits = false;
    for (;;) {
      fits = (seen & kQueued) == 0 && (as_writer ? seen == 0 : (seen & kWriter) == 0);
      const std::size_t next = fits ? (as_writer ? kWriter : seen + kReader) : (seen | kQueued);
      if (word.compare_exchange_weak(seen, next, std::memory_order_acq_rel, std::memory_order_relaxed)) break;
    }
    if (fits) {
      detail::grant(b, self, w);
    } else {
      waiters.push_back(w);
    }
  }

  void abort(const std::shared_ptr<W>& w) {
    detail::Batch b;
    std::lock_guard lk(mu);
    if (w->stage == Stage::waiting) {
      waiters.erase(*w);
      detail::fail(b, shared_from_this(), w, WaitError::aborted);
      // A writer leaving the head may let the readers behind it in.
      dispatch_locked(b);
    } else if (w->stage == Stage::granted) {
      w->cancel_requested = true;
    }
  }

  void settle(const std::shared_ptr<W>& w) {
    std::optional<Grant> r;
    {
      detail::Batch b;
      std::lock_guard lk(mu);
      if (w->stage == Stage::granted && w->cancel_requested) {
        release_locked(w->payload, b);
        r.emplace(Err{WaitError::aborted});
      } else if (w->stage == Stage::granted) {
        r.emplace(shared_from_this());
      } else {
        r.emplace(Err{w->error});
      }
      w->stage = Stage::done;
    }
    w->invoke(std::move(*r));
  }
};

RwLock::RwLock() : state_(std::make_shared<State>()) {}

RwLock::~RwLock() = default;

RwLock::ReadResult RwLock::try_read() {
  if (!state_->try_share()) return Err{WaitError::would_block};
  return ReadGuard(state_);
}

RwLock::WriteResult RwLock::try_write() {
  if (!state_->try_own()) return Err{WaitError::would_block};
  return WriteGuard(state_);
}

std::size_t RwLock::waiter_count() const {
  std::lock_guard lk(state_->mu);
  return state_->waiters.size();
}

void RwLock::start(const std::shared_ptr<State>& state, std::shared_ptr<RwWaiter> w, bool writer) {
  state->start(std::move(w), writer);
}

void RwLock::release(std::shared_ptr<State> state, bool writer) noexcept {
  if (state) state->release(writer);
}

}  // namespace drovelith
