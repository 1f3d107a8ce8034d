#include "drovelith/support/rw_lock.hpp"

#include <mutex>
#include <optional>

namespace drovelith {

using detail::Stage;

struct RwLock::State : std::enable_shared_from_this<State> {
  using W = RwWaiter;

  mutable std::mutex mu;
  std::size_t readers = 0;  // shares held, including grants not yet resumed
  bool writer = false;
  detail::WaitList<W> waiters;

  // Under mu: admits waits from the head of the queue while they fit, in order.
  void dispatch_locked(detail::Batch& b) {
    while (!waiters.empty()) {
      W& head = waiters.front();
      if (head.payload) {
        if (writer || readers > 0) break;
        writer = true;
      } else {
        if (writer) break;
        ++readers;
      }
      detail::grant(b, shared_from_this(), waiters.pop_front());
    }
  }

  void release_locked(bool as_writer, detail::Batch& b) {
    if (as_writer) {
      writer = false;
    } else {
      --readers;
    }
    dispatch_locked(b);
  }

  void start(std::shared_ptr<W> w, bool as_writer) {
    auto self = shared_from_this();
    detail::attach_cancellation(self, w);
    detail::Batch b;
    std::lock_guard lk(mu);
    w->payload = as_writer;
    const bool fits = waiters.empty() && !writer && (!as_writer || readers == 0);
    if (fits) {
      if (as_writer) {
        writer = true;
      } else {
        ++readers;
      }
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
  std::lock_guard lk(state_->mu);
  if (state_->writer || !state_->waiters.empty()) return Err{WaitError::would_block};
  ++state_->readers;
  return ReadGuard(state_);
}

RwLock::WriteResult RwLock::try_write() {
  std::lock_guard lk(state_->mu);
  if (state_->writer || state_->readers > 0) return Err{WaitError::would_block};
  state_->writer = true;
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
  if (!state) return;
  detail::Batch b;
  std::lock_guard lk(state->mu);
  state->release_locked(writer, b);
}

}  // namespace drovelith
