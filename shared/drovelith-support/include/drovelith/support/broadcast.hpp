#pragma once
// Broadcast<T>: one-to-many delivery through a ring of fixed capacity. Every receiver gets its
// own copy of each message sent while it was subscribed.
//
// create() returns a Sender; Sender::subscribe() makes a Receiver that sees only messages sent
// after that call. send() never waits: when a receiver has not yet read the message that a new
// one overwrites, that receiver loses it. Its next receive then reports WaitError::lagged with the
// number of messages it missed, and the receive after that resumes at the oldest message still
// kept. Once every Sender is gone and a receiver has read everything kept for it, its receives
// report WaitError::closed. A message is freed as soon as every receiver has read it or lost it;
// a send while nobody is subscribed keeps nothing.
//
// Sender is a counted, copyable handle; Receiver is move-only and must have at most one receive
// in progress. Waits honour Asio per-operation cancellation (WaitError::aborted; nothing is
// consumed by a cancelled receive) and the timed form gives up with WaitError::timed_out.
//
// Thread-safety: every member may be called from any thread while the io_context is run by any
// number of threads; completions are submitted to the waiting handler's associated executor.
// A single handle object is not itself thread-safe.

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "drovelith/support/detail/handle.hpp"
#include "drovelith/support/detail/waiter.hpp"
#include "drovelith/support/result.hpp"
#include "drovelith/support/steady_clock.hpp"
#include "drovelith/support/wait_error.hpp"

namespace drovelith {

// Why a broadcast receive yielded no message.
struct BroadcastError {
  WaitError error;           // lagged, closed, aborted, timed_out, or would_block (try_receive)
  std::uint64_t missed = 0;  // for lagged: messages overwritten before this receiver read them
};

namespace detail {
template <class T>
struct BroadcastState;
}

template <class T>
class Broadcast {
 public:
  using ReceiveResult = Result<T, BroadcastError>;

  class Sender;
  class Receiver;

  // A channel that keeps the last `capacity` messages. `clock` times the timed receive and must
  // outlive the channel. REQUIRES: capacity > 0.
  static Sender create(std::size_t capacity, const SteadyClock& clock = system_steady_clock());

  // The sending end. Copyable; the channel counts live copies.
  class Sender : private detail::CountedSender<detail::BroadcastState<T>> {
    using State = detail::BroadcastState<T>;

   public:
    // Publishes `value` to every current receiver without waiting. Returns how many receivers
    // will see it; with none, nothing is kept. REQUIRES: not moved from.
    std::size_t send(T value) { return this->state_->send(std::move(value)); }

    // A receiver that sees every message sent after this call.
    Receiver subscribe() const { return Receiver(this->state_, this->state_->subscribe()); }

    std::size_t receiver_count() const { return this->state_->receiver_count(); }
    // Receives in progress. A snapshot, for tests and diagnostics.
    std::size_t waiter_count() const { return this->state_->waiter_count(); }

   private:
    friend class Broadcast;
    explicit Sender(std::shared_ptr<State> s) : detail::CountedSender<State>(std::move(s)) {}
  };

  class Receiver {
    using State = detail::BroadcastState<T>;
    using Cursor = typename State::Cursor;

   public:
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), cursor_(std::move(other.cursor_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        if (state_) state_->drop_receiver(cursor_);
        state_ = std::move(other.state_);
        cursor_ = std::move(other.cursor_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
      if (state_) state_->drop_receiver(cursor_);
    }

    // Waits for the next message. Completes with a copy of it, or a BroadcastError: lagged
    // (with the count), closed, or aborted. REQUIRES: not moved from; no other receive on this
    // receiver in progress.
    template <class CompletionToken = boost::asio::use_awaitable_t<>>
    auto async_receive(CompletionToken&& token = {}) {
      return initiate(std::nullopt, std::forward<CompletionToken>(token));
    }

    // As async_receive, but gives up with WaitError::timed_out once `timeout` has passed.
    template <class CompletionToken = boost::asio::use_awaitable_t<>>
    auto async_receive_for(SteadyClock::duration timeout, CompletionToken&& token = {}) {
      return initiate(state_->clock.deadline_after(timeout), std::forward<CompletionToken>(token));
    }

    // As async_receive without waiting: WaitError::would_block when nothing new is there.
    ReceiveResult try_receive() { return state_->try_receive(*cursor_); }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<State> s, std::shared_ptr<Cursor> c) : state_(std::move(s)), cursor_(std::move(c)) {}

    template <class CompletionToken>
    auto initiate(std::optional<SteadyClock::time_point> deadline, CompletionToken&& token) {
      return boost::asio::async_initiate<CompletionToken, void(ReceiveResult)>(
          [](auto handler, std::shared_ptr<State> state, std::shared_ptr<Cursor> cursor,
             std::optional<SteadyClock::time_point> deadline) {
            auto w = detail::make_waiter<ReceiveResult, std::shared_ptr<Cursor>>(std::move(handler));
            w->payload = std::move(cursor);
            state->start_receive(std::move(w), deadline);
          },
          token, state_, cursor_, deadline);
    }

    std::shared_ptr<State> state_;
    std::shared_ptr<Cursor> cursor_;
  };
};

namespace detail {

template <class T>
struct BroadcastState : std::enable_shared_from_this<BroadcastState<T>> {
  using ReceiveResult = typename Broadcast<T>::ReceiveResult;

  struct Slot {
    std::uint64_t seq = 0;
    std::size_t remaining = 0;  // receivers that have neither read nor lost it
    std::optional<T> value;
  };
  // One receiver's position: the sequence number of the next message it reads.
  struct Cursor {
    std::uint64_t next = 0;
    bool gone = false;
  };
  // A receive is woken (granted) by every send and by the last sender leaving; settle() then
  // reads at the cursor, so a receive cancelled before it resumes consumes nothing.
  using W = Waiter<ReceiveResult, std::shared_ptr<Cursor>>;

  BroadcastState(std::size_t cap, const SteadyClock& c) : capacity(cap), clock(c), ring(cap) {}

  const std::size_t capacity;
  const SteadyClock& clock;
  mutable std::mutex mu;
  std::vector<Slot> ring;
  std::uint64_t tail = 0;  // sequence number of the next message
  std::size_t senders = 1;
  std::size_t receivers = 0;
  WaitList<W> waiters;

  std::uint64_t oldest_locked() const { return tail > capacity ? tail - capacity : 0; }

  // Under mu: what the receiver at `c` gets now; nothing when it has to wait.
  std::optional<ReceiveResult> read_locked(Cursor& c) {
    const std::uint64_t oldest = oldest_locked();
    if (c.next < oldest) {
      const std::uint64_t missed = oldest - c.next;
      c.next = oldest;
      return ReceiveResult(Err{BroadcastError{WaitError::lagged, missed}});
    }
    if (c.next < tail) {
      Slot& s = ring[c.next % capacity];
      ++c.next;
      if (--s.remaining == 0) {
        // The last reader takes the message instead of copying it.
        ReceiveResult r(std::move(*s.value));
        s.value.reset();
        return r;
      }
      return ReceiveResult(*s.value);
    }
    if (senders == 0) return ReceiveResult(Err{BroadcastError{WaitError::closed}});
    return std::nullopt;
  }

  // Under mu: wakes every waiting receive to read at its cursor.
  void wake_all_locked(Batch& b) {
    auto self = this->shared_from_this();
    for (auto& w : waiters.take_all()) grant(b, self, w);
  }

  void add_sender() {
    std::lock_guard lk(mu);
    ++senders;
  }

  void drop_sender() {
    Batch b;
    std::lock_guard lk(mu);
    if (--senders == 0) wake_all_locked(b);
  }

  std::size_t send(T v) {
    Batch b;
    std::lock_guard lk(mu);
    if (receivers == 0) {
      b.discard(std::move(v));
      return 0;
    }
    Slot& s = ring[tail % capacity];
    if (s.value) b.discard(std::move(*s.value));
    s.value.emplace(std::move(v));
    s.seq = tail;
    s.remaining = receivers;
    ++tail;
    wake_all_locked(b);
    return receivers;
  }

  std::shared_ptr<Cursor> subscribe() {
    auto c = std::make_shared<Cursor>();
    std::lock_guard lk(mu);
    ++receivers;
    c->next = tail;
    return c;
  }

  void drop_receiver(const std::shared_ptr<Cursor>& c) {
    Batch b;
    std::lock_guard lk(mu);
    c->gone = true;
    --receivers;
    // Release this receiver's claim on the messages it will now never read.
    for (std::uint64_t seq = std::max(c->next, oldest_locked()); seq < tail; ++seq) {
      Slot& s = ring[seq % capacity];
      if (s.seq == seq && s.value && --s.remaining == 0) {
        b.discard(std::move(*s.value));
        s.value.reset();
      }
    }
  }

  std::size_t receiver_count() const {
    std::lock_guard lk(mu);
    return receivers;
  }
  std::size_t waiter_count() const {
    std::lock_guard lk(mu);
    return waiters.size();
  }

  ReceiveResult try_receive(Cursor& c) {
    std::lock_guard lk(mu);
    if (auto r = read_locked(c)) return std::move(*r);
    return Err{BroadcastError{WaitError::would_block}};
  }

  // Under mu: queues `w` to wait at its cursor, or ends it if its deadline has passed.
  void wait_locked(const std::shared_ptr<W>& w, Batch& b) {
    auto self = this->shared_from_this();
    if (w->deadline && *w->deadline <= clock.now()) {
      fail(b, self, w, WaitError::timed_out);
      return;
    }
    w->stage = Stage::waiting;
    waiters.push_back(w);
    if (w->deadline) arm_alarm(clock, self, w);
  }

  void start_receive(std::shared_ptr<W> w, std::optional<SteadyClock::time_point> deadline) {
    auto self = this->shared_from_this();
    attach_cancellation(self, w);
    Batch b;
    std::lock_guard lk(mu);
    w->deadline = deadline;
    Cursor& c = *w->payload;
    if (c.next < tail || senders == 0) {
      grant(b, self, w);  // something to read, or closed: settle() tells which
    } else {
      wait_locked(w, b);
    }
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
      if (w->stage == Stage::failed) {
        r.emplace(Err{BroadcastError{w->error}});
      } else if (w->cancel_requested) {
        r.emplace(Err{BroadcastError{WaitError::aborted}});
      } else if (w->payload->gone) {
        r.emplace(Err{BroadcastError{WaitError::closed}});
      } else {
        r = read_locked(*w->payload);
        if (!r) {
          // Someone else read at this cursor first; wait again.
          wait_locked(w, b);
          return;
        }
      }
      w->stage = Stage::done;
    }
    w->invoke(std::move(*r));
  }
};

}  // namespace detail

template <class T>
typename Broadcast<T>::Sender Broadcast<T>::create(std::size_t capacity, const SteadyClock& clock) {
  assert(capacity > 0);
  return Sender(std::make_shared<detail::BroadcastState<T>>(capacity, clock));
}

}  // namespace drovelith
