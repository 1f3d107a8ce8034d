#pragma once
// AsyncMutex: a mutual-exclusion lock for coroutines. The holder may keep it across co_await.
// Waiters queue in FIFO order and unlock hands the lock straight to the oldest one, so a stream
// of newcomers can never overtake a waiter. The lock is not recursive.
//
// Locking yields a Guard that unlocks when destroyed or on unlock(). Every wait honours Asio
// per-operation cancellation (it then completes with WaitError::aborted and leaves the queue;
// a lock handed over at the same moment is passed on, never lost), and the timed forms give up
// with WaitError::timed_out.
//
// Thread-safety: every member may be called from any thread while the io_context is run by any
// number of threads. A completion is submitted to the waiting handler's associated executor,
// never run inside the call that caused it. A Guard object itself is not thread-safe.

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "drovelith/support/detail/waiter.hpp"
#include "drovelith/support/result.hpp"
#include "drovelith/support/steady_clock.hpp"
#include "drovelith/support/wait_error.hpp"

namespace drovelith {

class AsyncMutex {
  struct State;

 public:
  // Ownership of the lock. Move-only; an empty Guard owns nothing.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    bool owns_lock() const noexcept { return state_ != nullptr; }
    explicit operator bool() const noexcept { return owns_lock(); }

    // Releases the lock now (to the oldest waiter, if any). No effect when !owns_lock();
    // afterwards !owns_lock().
    void unlock() noexcept;

   private:
    friend class AsyncMutex;
    friend struct State;
    explicit Guard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  using LockResult = Result<Guard, WaitError>;

  // `clock` times the timed forms of lock; it must outlive every wait on this mutex.
  explicit AsyncMutex(const SteadyClock& clock = system_steady_clock());
  // Outstanding Guards and waits keep the internals alive, so they stay valid.
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock. Completes with a Guard, or WaitError::aborted when cancelled.
  template <class CompletionToken = boost::asio::use_awaitable_t<>>
  auto async_lock(CompletionToken&& token = {}) {
    return initiate(std::nullopt, std::forward<CompletionToken>(token));
  }

  // As async_lock, but gives up with WaitError::timed_out once `timeout` has passed. A free lock
  // is taken even with a zero timeout.
  template <class CompletionToken = boost::asio::use_awaitable_t<>>
  auto async_lock_for(SteadyClock::duration timeout, CompletionToken&& token = {}) {
    return initiate(clock_->deadline_after(timeout), std::forward<CompletionToken>(token));
  }

  // As async_lock_for, with an absolute deadline on this mutex's clock.
  template <class CompletionToken = boost::asio::use_awaitable_t<>>
  auto async_lock_until(SteadyClock::time_point deadline, CompletionToken&& token = {}) {
    return initiate(deadline, std::forward<CompletionToken>(token));
  }

  // Takes the lock if it is free (which implies nobody waits); WaitError::would_block otherwise.
  LockResult try_lock();

  // Whether some Guard (or a hand-over in flight) owns the lock. A snapshot, for diagnostics.
  bool is_locked() const;

  // The number of queued lock waits. A snapshot, for tests and diagnostics.
  std::size_t waiter_count() const;

 private:
  using LockWaiter = detail::Waiter<LockResult, detail::Empty>;

  static void start_lock(const std::shared_ptr<State>& state, std::shared_ptr<LockWaiter> w,
                         std::optional<SteadyClock::time_point> deadline);

  template <class CompletionToken>
  auto initiate(std::optional<SteadyClock::time_point> deadline, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(LockResult)>(
        [](auto handler, std::shared_ptr<State> state, std::optional<SteadyClock::time_point> deadline) {
          start_lock(state, detail::make_waiter<LockResult, detail::Empty>(std::move(handler)), deadline);
        },
        token, state_, deadline);
  }

  const SteadyClock* clock_;
  std::shared_ptr<State> state_;
};

}  // namespace drovelith
