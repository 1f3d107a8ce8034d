#pragma once
// Oneshot<T>: hands over one value, once, from a Sender to a Receiver.
//
// create() returns the pair. The Receiver waits for the value, or learns with WaitError::closed
// that the Sender was destroyed without sending (or that the value was taken already). The
// Sender's send() fails, giving the value back, when the Receiver is gone. Both ends are
// move-only.
//
// Waits honour Asio per-operation cancellation (WaitError::aborted) and the timed form gives up
// with WaitError::timed_out. A value handed to a receive that is cancelled at the same moment is
// kept, so a later receive still gets it.
//
// Thread-safety: the two ends may be used from different threads while the io_context is run by
// any number of threads; completions are submitted to the waiting handler's associated
// executor. A single end object is not itself thread-safe.

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "drovelith/support/detail/handle.hpp"
#include "drovelith/support/detail/waiter.hpp"
#include "drovelith/support/handoff.hpp"
#include "drovelith/support/result.hpp"
#include "drovelith/support/steady_clock.hpp"
#include "drovelith/support/wait_error.hpp"

namespace drovelith {

namespace detail {
template <class T>
struct OneshotState;
}

template <class T>
class Oneshot {
 public:
  using ReceiveResult = Result<T, WaitError>;

  class Sender;
  class Receiver;

  // A fresh pair. `clock` times the timed receive and must outlive the pair.
  static std::pair<Sender, Receiver> create(const SteadyClock& clock = system_steady_clock());

  // Destroying it without a send makes the receiver see WaitError::closed.
  class Sender : private detail::UniqueEnd<detail::OneshotState<T>, detail::DropSender> {
    using State = detail::OneshotState<T>;

   public:
    // Hands `value` over. Fails, returning the value, when the receiver is gone or a value was
    // sent before. `handoff` says how a waiting receive is resumed (handoff.hpp).
    // REQUIRES: not moved from.
    Result<void, T> send(T value, Handoff handoff = Handoff::queued) {
      return this->state_->send(std::move(value), handoff);
    }

    // Whether the receiver is gone, so that a send would fail.
    bool is_closed() const { return this->state_->is_closed(); }

   private:
    friend class Oneshot;
    explicit Sender(std::shared_ptr<State> s) : detail::UniqueEnd<State, detail::DropSender>(std::move(s)) {}
  };

  // Destroying it refuses a value sent later and drops one sent already.
  class Receiver : private detail::SingleReceiver<detail::OneshotState<T>, T> {
    using State = detail::OneshotState<T>;
    using Base = detail::SingleReceiver<State, T>;

   public:
    // Waits for the value. Completes with it, with WaitError::closed (sender gone without
    // sending, or the value taken already), or with WaitError::aborted. REQUIRES: not moved from.
    using Base::async_receive;

    // As async_receive, but gives up with WaitError::timed_out once `timeout` has passed. The
    // value still arrives for a later receive if it is sent after the time-out.
    using Base::async_receive_for;

    // The value if it is there; WaitError::would_block if it may still come; WaitError::closed
    // if it never will.
    using Base::try_receive;

    // Waits in progress. A snapshot, for tests and diagnostics.
    using Base::waiter_count;

   private:
    friend class Oneshot;
    explicit Receiver(std::shared_ptr<State> s) : Base(std::move(s)) {}
  };
};

namespace detail {

template <class T>
struct OneshotState : std::enable_shared_from_this<OneshotState<T>> {
  using ReceiveResult = typename Oneshot<T>::ReceiveResult;
  using W = Waiter<ReceiveResult, std::optional<T>>;  // payload: the value handed over

  explicit OneshotState(const SteadyClock& c) : clock(c) {}

  const SteadyClock& clock;
  mutable std::mutex mu;
  std::optional<T> value;  // sent and not yet taken
  bool sent = false;
  bool sender_gone = false;
  bool receiver_gone = false;
  WaitList<W> waiters;

  // Under mu: the value will never (again) be available.
  bool finished_locked() const { return !value && (sent || sender_gone); }

  Result<void, T> send(T v, Handoff handoff) {
    Batch b(handoff);
    std::lock_guard lk(mu);
    if (receiver_gone || sent) return Err{std::move(v)};
    sent = true;
    give_locked(std::move(v), b);
    return {};
  }

  // Under mu: the value goes to the oldest waiting receive, or into the slot.
  void give_locked(T v, Batch& b) {
    if (receiver_gone) {
      b.discard(std::move(v));
    } else if (!waiters.empty()) {
      auto w = waiters.pop_front();
      w->payload.emplace(std::move(v));
      grant(b, this->shared_from_this(), w);
    } else {
      value.emplace(std::move(v));
    }
  }

  void fail_waiters_locked(Batch& b) {
    for (auto& w : waiters.take_all()) fail(b, this->shared_from_this(), w, WaitError::closed);
  }

  void drop_sender() {
    Batch b;
    std::lock_guard lk(mu);
    sender_gone = true;
    if (!sent) fail_waiters_locked(b);
  }

  void drop_receiver() {
    Batch b;
    std::lock_guard lk(mu);
    receiver_gone = true;
    if (value) {
      b.discard(std::move(*value));
      value.reset();
    }
    fail_waiters_locked(b);
  }

  bool is_closed() const {
    std::lock_guard lk(mu);
    return receiver_gone;
  }
  std::size_t waiter_count() const {
    std::lock_guard lk(mu);
    return waiters.size();
  }

  void start_receive(std::shared_ptr<W> w, std::optional<SteadyClock::time_point> deadline) {
    auto self = this->shared_from_this();
    attach_cancellation(self, w);
    Batch b;
    std::lock_guard lk(mu);
    if (value) {
      w->payload = std::move(value);
      value.reset();
      grant(b, self, w);
    } else if (finished_locked()) {
      fail(b, self, w, WaitError::closed);
    } else if (deadline && *deadline <= clock.now()) {
      fail(b, self, w, WaitError::timed_out);
    } else {
      w->deadline = deadline;
      waiters.push_back(w);
      if (deadline) arm_alarm(clock, self, w);
    }
  }

  ReceiveResult try_receive() {
    std::lock_guard lk(mu);
    if (!value) return Err{finished_locked() ? WaitError::closed : WaitError::would_block};
    ReceiveResult r(std::move(*value));
    value.reset();
    return r;
  }

  void end_wait(const std::shared_ptr<W>& w, WaitError e) {
    Batch b;
    std::lock_guard lk(mu);
    if (w->stage == Stage::waiting) {
      waiters.erase(*w);
      fail(b, this->shared_from_this(), w, e);
    } else if (w->stage == Stage::granted && e == WaitError::aborted) {
      w->cancel_requested = true;
    }
  }
  void abort(const std::shared_ptr<W>& w) { end_wait(w, WaitError::aborted); }
  void expire(const std::shared_ptr<W>& w) { end_wait(w, WaitError::timed_out); }

  void settle(const std::shared_ptr<W>& w) {
    std::optional<ReceiveResult> r;
    {
      Batch b;
      std::lock_guard lk(mu);
      if (w->stage == Stage::granted && w->cancel_requested) {
        give_locked(std::move(*w->payload), b);
        r.emplace(Err{WaitError::aborted});
      } else if (w->stage == Stage::granted) {
        r.emplace(std::move(*w->payload));
      } else {
        r.emplace(Err{w->error});
      }
      w->payload.reset();
      w->stage = Stage::done;
    }
    w->invoke(std::move(*r));
  }
};

}  // namespace detail

template <class T>
std::pair<typename Oneshot<T>::Sender, typename Oneshot<T>::Receiver> Oneshot<T>::create(const SteadyClock& clock) {
  auto state = std::make_shared<detail::OneshotState<T>>(clock);
  return {Sender(state), Receiver(state)};
}

}  // namespace drovelith
