#pragma once
// BoundedQueue<T>: a multi-producer, single-consumer queue of fixed capacity for coroutines.
//
// create() makes the queue and returns its two ends. Sender is a counted handle: each copy adds
// one sender, each destruction removes one. Receiver is the one consuming end (move-only).
//  - async_send waits while the queue is full; senders are served in FIFO order.
//  - async_receive yields the items in order, and reports WaitError::closed only once the
//    queue is empty AND either every Sender is gone or the receiver called close(). Items already
//    queued are never dropped by closing; they are received first.
//  - When the Receiver is gone (or after close()), sends fail with WaitError::closed and give
//    the item back.
// Waits honour Asio per-operation cancellation (WaitError::aborted; the waiter leaves the
// queue). A failed or cancelled send returns its item; an item handed to a receive that is
// cancelled at the same moment goes back to the head of the queue, so nothing is lost.
//
// A consumer whose handling of an item can often be done there and then (a write the socket
// takes at once) may install a Taker: while a receive waits on the empty queue, a try_send with
// Handoff::at_once offers the item to the taker first, in the sender's own call. An item it takes
// is consumed there and the receive goes on waiting, which spares the wake-up of the consumer and
// its return to the wait; one it refuses goes the usual way, to the waiting receive.
//
// Thread-safety: every member may be called from any thread while the io_context is run by any
// number of threads; completions are submitted to the waiting handler's associated executor.
// A single handle object is not itself thread-safe (copy it instead of sharing it).

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cassert>
#include <cstddef>
#include <deque>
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

// A send that did not happen: why, and the item it was given.
template <class T>
struct SendError {
  WaitError error;  // closed, aborted, or would_block (try_send on a full queue)
  T value;
};

namespace detail {
template <class T>
struct QueueState;
}

template <class T>
class BoundedQueue {
 public:
  using ReceiveResult = Result<T, WaitError>;
  using SendResult = Result<void, SendError<T>>;

  // The consumer's handling of an item in the sender's call (see the file comment).
  class Taker {
   public:
    virtual ~Taker() = default;
    // Consumes `item` now and returns true, or leaves it as it was and returns false. Called
    // with no lock of the queue held, by one sender at a time, on the sender's thread; it must
    // not wait, nor send to or receive from this queue.
    virtual bool take(T& item) = 0;
  };

  class Sender;
  class Receiver;

  // A queue holding at most `capacity` items. `clock` times the timed receives and must outlive
  // the queue. REQUIRES: capacity > 0.
  static std::pair<Sender, Receiver> create(std::size_t capacity,
                                            const SteadyClock& clock = system_steady_clock());

  // A producing end. Copyable; the queue counts live copies.
  class Sender : private detail::CountedSender<detail::QueueState<T>> {
    using State = detail::QueueState<T>;

   public:
    // Queues `item`, waiting while the queue is full. Completes with success, or a SendError
    // holding the item: WaitError::closed (receiver gone or closed) or WaitError::aborted.
    // REQUIRES: this handle was not moved from.
    template <class CompletionToken = boost::asio::use_awaitable_t<>>
    auto async_send(T item, CompletionToken&& token = {}) {
      return boost::asio::async_initiate<CompletionToken, void(SendResult)>(
          [](auto handler, std::shared_ptr<State> state, T item) {
            auto w = detail::make_waiter<SendResult, std::optional<T>>(std::move(handler));
            w->payload.emplace(std::move(item));
            state->start_send(std::move(w));
          },
          token, this->state_, std::move(item));
    }

    // Queues `item` if there is room now; otherwise a SendError with WaitError::would_block
    // (full) or WaitError::closed, holding the item. `handoff` says how a waiting receive that
    // takes the item is resumed (handoff.hpp).
    SendResult try_send(T&& item, Handoff handoff = Handoff::queued) {
      return this->state_->try_send(std::move(item), handoff);
    }
    SendResult try_send(const T& item, Handoff handoff = Handoff::queued) {
      T copy(item);
      return this->state_->try_send(std::move(copy), handoff);
    }

    // Whether sends now fail because the receiver is gone or closed the queue.
    bool is_closed() const { return this->state_->is_closed(); }
    std::size_t capacity() const { return this->state_->capacity; }
    // Queued sends plus queued receives. A snapshot, for tests and diagnostics.
    std::size_t waiter_count() const { return this->state_->waiter_count(); }

   private:
    friend class BoundedQueue;
    explicit Sender(std::shared_ptr<State> s) : detail::CountedSender<State>(std::move(s)) {}
  };

  // The consuming end. Move-only; destroying it closes the queue and drops what it holds.
  class Receiver : private detail::SingleReceiver<detail::QueueState<T>, T> {
    using State = detail::QueueState<T>;
    using Base = detail::SingleReceiver<State, T>;

   public:
    // Waits for the next item. Completes with it, with WaitError::closed once the queue is
    // drained and closed, or with WaitError::aborted. REQUIRES: not moved from.
    using Base::async_receive;

    // As async_receive, but gives up with WaitError::timed_out once `timeout` has passed. An
    // item that is there already is returned even with a zero timeout.
    using Base::async_receive_for;

    // The next item if one is queued; WaitError::would_block if the queue is empty but open,
    // WaitError::closed if it is empty and closed.
    using Base::try_receive;

    // Refuses further sends (waiting senders fail with WaitError::closed and get their items
    // back). Items already queued stay receivable.
    void close() { this->state_->close(); }

    // Installs `taker` (null: none) for the receives from now on. A call of the one replaced
    // that is in progress finishes with that one, which its shared ownership keeps alive.
    void set_taker(std::shared_ptr<Taker> taker) { this->state_->set_taker(std::move(taker)); }

    // Queued items. A snapshot.
    std::size_t size() const { return this->state_->size(); }
    std::size_t capacity() const { return this->state_->capacity; }
    // Queued sends plus queued receives. A snapshot, for tests and diagnostics.
    using Base::waiter_count;

   private:
    friend class BoundedQueue;
    explicit Receiver(std::shared_ptr<State> s) : Base(std::move(s)) {}
  };
};

namespace detail {

template <class T>
struct QueueState : std::enable_shared_from_this<QueueState<T>> {
  using ReceiveResult = typename BoundedQueue<T>::ReceiveResult;
  using SendResult = typename BoundedQueue<T>::SendResult;
  using RecvW = Waiter<ReceiveResult, std::optional<T>>;  // payload: the item handed over
  using SendW = Waiter<SendResult, std::optional<T>>;     // payload: the item to queue

  QueueState(std::size_t cap, const SteadyClock& c) : capacity(cap), clock(c) {}

  const std::size_t capacity;
  const SteadyClock& clock;

  mutable std::mutex mu;
  std::deque<T> items;       // may exceed capacity by items given back by cancelled receives
  // Live Sender handles. Counted without the lock (a copy or a drop of a handle is made per
  // exchange); the last drop takes the lock to end the waits, and readers under the lock see
  // every drop that came before it.
  std::atomic<std::size_t> senders{1};
  bool closed = false;       // close() called or the receiver is gone: sends fail
  bool receiver_gone = false;
  WaitList<RecvW> receivers;  // non-empty only while items is empty
  WaitList<SendW> blocked;    // non-empty only while items is full
  std::shared_ptr<typename BoundedQueue<T>::Taker> taker;  // the consumer's, if any
  std::atomic<bool> taking{false};  // a sender is in the taker's call; set under mu

  // Under mu: the queue has nothing more to give, now or later.
  bool finished_locked() const {
    return items.empty() && (closed || senders.load(std::memory_order_acquire) == 0);
  }

  // Under mu: moves waiting senders' items into the room there is.
  void refill_locked(Batch& b) {
    while (!blocked.empty() && items.size() < capacity) {
      auto s = blocked.pop_front();
      items.push_back(std::move(*s->payload));
      s->payload.reset();
      grant(b, this->shared_from_this(), s);
    }
  }

  // Under mu: an item that a receive gave back goes to the next receive, else to the head.
  void give_back_locked(T item, Batch& b) {
    if (receiver_gone) {
      b.discard(std::move(item));
    } else if (!receivers.empty()) {
      auto r = receivers.pop_front();
      r->payload.emplace(std::move(item));
      grant(b, this->shared_from_this(), r);
    } else {
      items.push_front(std::move(item));
    }
  }

  // A handle is copied only from a live one, so the count never rises from zero.
  void add_sender() { senders.fetch_add(1, std::memory_order_relaxed); }

  void drop_sender() {
    if (senders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    Batch b;
    std::lock_guard lk(mu);
    if (!items.empty()) return;
    for (auto& r : receivers.take_all()) fail(b, this->shared_from_this(), r, WaitError::closed);
  }

  void close_locked(Batch& b) {
    closed = true;
    auto self = this->shared_from_this();
    for (auto& s : blocked.take_all()) fail(b, self, s, WaitError::closed);
    if (items.empty()) {
      for (auto& r : receivers.take_all()) fail(b, self, r, WaitError::closed);
    }
  }

  void close() {
    Batch b;
    std::lock_guard lk(mu);
    close_locked(b);
  }

  void drop_receiver() {
    Batch b;
    std::lock_guard lk(mu);
    receiver_gone = true;
    close_locked(b);
    b.discard(std::move(items));
    items.clear();
    for (auto& r : receivers.take_all()) fail(b, this->shared_from_this(), r, WaitError::closed);
  }

  bool is_closed() const {
    std::lock_guard lk(mu);
    return closed;
  }
  std::size_t size() const {
    std::lock_guard lk(mu);
    return items.size();
  }
  std::size_t waiter_count() const {
    std::lock_guard lk(mu);
    return receivers.size() + blocked.size();
  }

  void start_send(std::shared_ptr<SendW> w) {
    auto self = this->shared_from_this();
    attach_cancellation(self, w);
    Batch b;
    std::lock_guard lk(mu);
    if (closed) {
      fail(b, self, w, WaitError::closed);
    } else if (!receivers.empty()) {
      auto r = receivers.pop_front();
      r->payload = std::move(w->payload);
      w->payload.reset();
      grant(b, self, r);
      grant(b, self, w);
    } else if (items.size() < capacity && blocked.empty()) {
      items.push_back(std::move(*w->payload));
      w->payload.reset();
      grant(b, self, w);
    } else {
      blocked.push_back(w);
    }
  }

  void set_taker(std::shared_ptr<typename BoundedQueue<T>::Taker> t) {
    std::shared_ptr<typename BoundedQueue<T>::Taker> old;  // released after the lock
    std::lock_guard lk(mu);
    old = std::exchange(taker, std::move(t));
  }

  SendResult try_send(T&& item, Handoff handoff) {
    Batch b(handoff);
    std::shared_ptr<typename BoundedQueue<T>::Taker> offered;  // released after the lock
    std::unique_lock lk(mu);
    if (closed) return Err{SendError<T>{WaitError::closed, std::move(item)}};
    if (handoff == Handoff::at_once && taker && !taking.load(std::memory_order_acquire) && !receivers.empty()) {
      // The receive stays linked while the taker runs: its cancellation and time limit work as
      // ever, and a send meanwhile goes to it the usual way.
      offered = taker;
      taking.store(true, std::memory_order_relaxed);
      lk.unlock();
      if (offered->take(item)) {
        // Taken: nothing of the queue changed, so the flag is dropped without the lock.
        taking.store(false, std::memory_order_release);
        return {};
      }
      lk.lock();
      taking.store(false, std::memory_order_relaxed);
      if (closed) return Err{SendError<T>{WaitError::closed, std::move(item)}};
    }
    if (!receivers.empty()) {
      auto r = receivers.pop_front();
      r->payload.emplace(std::move(item));
      grant(b, this->shared_from_this(), r);
      return {};
    }
    if (items.size() >= capacity || !blocked.empty()) {
      return Err{SendError<T>{WaitError::would_block, std::move(item)}};
    }
    items.push_back(std::move(item));
    return {};
  }

  void start_receive(std::shared_ptr<RecvW> w, std::optional<SteadyClock::time_point> deadline) {
    auto self = this->shared_from_this();
    attach_cancellation(self, w);
    Batch b;
    std::lock_guard lk(mu);
    if (!items.empty()) {
      w->payload.emplace(std::move(items.front()));
      items.pop_front();
      refill_locked(b);
      grant(b, self, w);
    } else if (finished_locked()) {
      fail(b, self, w, WaitError::closed);
    } else if (deadline && *deadline <= clock.now()) {
      fail(b, self, w, WaitError::timed_out);
    } else {
      w->deadline = deadline;
      receivers.push_back(w);
      if (deadline) arm_alarm(clock, self, w);
    }
  }

  ReceiveResult try_receive() {
    Batch b;
    std::lock_guard lk(mu);
    if (items.empty()) return Err{finished_locked() ? WaitError::closed : WaitError::would_block};
    ReceiveResult r(std::move(items.front()));
    items.pop_front();
    refill_locked(b);
    return r;
  }

  template <class W>
  void end_wait(WaitList<W>& list, const std::shared_ptr<W>& w, WaitError e) {
    Batch b;
    std::lock_guard lk(mu);
    if (w->stage == Stage::waiting) {
      list.erase(*w);
      fail(b, this->shared_from_this(), w, e);
    } else if (w->stage == Stage::granted && e == WaitError::aborted) {
      w->cancel_requested = true;
    }
  }

  void abort(const std::shared_ptr<RecvW>& w) { end_wait(receivers, w, WaitError::aborted); }
  void expire(const std::shared_ptr<RecvW>& w) { end_wait(receivers, w, WaitError::timed_out); }
  void abort(const std::shared_ptr<SendW>& w) { end_wait(blocked, w, WaitError::aborted); }

  void settle(const std::shared_ptr<RecvW>& w) {
    std::optional<ReceiveResult> r;
    {
      Batch b;
      std::lock_guard lk(mu);
      if (w->stage == Stage::granted && w->cancel_requested) {
        give_back_locked(std::move(*w->payload), b);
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

  void settle(const std::shared_ptr<SendW>& w) {
    std::optional<SendResult> r;
    {
      std::lock_guard lk(mu);
      // A granted send has its item in the queue already; a late cancellation cannot undo it.
      if (w->stage == Stage::granted) {
        r.emplace();
      } else {
        r.emplace(Err{SendError<T>{w->error, std::move(*w->payload)}});
        w->payload.reset();
      }
      w->stage = Stage::done;
    }
    w->invoke(std::move(*r));
  }
};

}  // namespace detail

template <class T>
std::pair<typename BoundedQueue<T>::Sender, typename BoundedQueue<T>::Receiver> BoundedQueue<T>::create(
    std::size_t capacity, const SteadyClock& clock) {
  assert(capacity > 0);
  auto state = std::make_shared<detail::QueueState<T>>(capacity, clock);
  return {Sender(state), Receiver(state)};
}

}  // namespace drovelith
