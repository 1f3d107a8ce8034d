#pragma once
// Guarded<T> and RwGuarded<T>: a value together with the asynchronous lock that protects it.
// The value is reachable only through a guard of that lock, so it cannot be touched unlocked by
// mistake: Guarded pairs it with an AsyncMutex (FIFO, held across co_await, timed forms), and
// RwGuarded with an RwLock (read guards give const access, write guards mutable access).
//
// Locking reports failure the way the underlying lock does: every wait completes with a Result
// whose error is WaitError::aborted when cancelled, WaitError::timed_out when a timed wait gave
// up, and the try_ forms fail with WaitError::would_block. A lock that is free is taken inside
// the call, without a trip through the executor; only a wait for a held lock suspends.
//
// Thread-safety: the holder's members may be called from any thread. The value may be used only
// through a guard, and only while that guard owns the lock; a guard object itself is not
// thread-safe. REQUIRES: the holder outlives every wait on it and every guard taken from it.

#include <boost/asio/awaitable.hpp>

#include <cassert>
#include <cstddef>
#include <utility>

#include "drovelith/support/async_mutex.hpp"
#include "drovelith/support/result.hpp"
#include "drovelith/support/rw_lock.hpp"
#include "drovelith/support/steady_clock.hpp"
#include "drovelith/support/wait_error.hpp"

namespace drovelith {

template <class T>
class Guarded;
template <class T>
class RwGuarded;

namespace detail {

// A lock guard plus the value it opens. Move-only; an empty one owns nothing and opens nothing.
template <class Lock, class V>
class ValueGuard {
 public:
  ValueGuard() = default;
  ValueGuard(ValueGuard&& other) noexcept : lock_(std::move(other.lock_)), value_(std::exchange(other.value_, nullptr)) {}
  ValueGuard& operator=(ValueGuard&& other) noexcept {
    if (this != &other) {
      lock_ = std::move(other.lock_);
      value_ = std::exchange(other.value_, nullptr);
    }
    return *this;
  }
  ValueGuard(const ValueGuard&) = delete;
  ValueGuard& operator=(const ValueGuard&) = delete;

  bool owns_lock() const noexcept { return lock_.owns_lock(); }
  explicit operator bool() const noexcept { return owns_lock(); }

  // REQUIRES: owns_lock().
  V& operator*() const noexcept {
    assert(owns_lock());
    return *value_;
  }
  V* operator->() const noexcept {
    assert(owns_lock());
    return value_;
  }

  // Releases the lock now; afterwards !owns_lock() and the value is out of reach.
  void unlock() noexcept {
    value_ = nullptr;
    lock_.unlock();
  }

 private:
  template <class>
  friend class ::drovelith::Guarded;
  template <class>
  friend class ::drovelith::RwGuarded;
  ValueGuard(Lock lock, V* value) : lock_(std::move(lock)), value_(value) {}

  Lock lock_;
  V* value_ = nullptr;
};

}  // namespace detail

template <class T>
class Guarded {
 public:
  // Exclusive access to the value while it lives.
  using Guard = detail::ValueGuard<AsyncMutex::Guard, T>;
  using LockResult = Result<Guard, WaitError>;

  // `clock` times the timed locks and must outlive the holder; `args` make the value.
  template <class... Args>
  explicit Guarded(const SteadyClock& clock, Args&&... args) : mutex_(clock), value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Waits for the lock: a Guard, or WaitError::aborted when cancelled.
  // A free lock is taken at once, without a trip through the executor.
  boost::asio::awaitable<LockResult> async_lock() {
    if (auto free = mutex_.try_lock()) co_return open(std::move(free));
    co_return open(co_await mutex_.async_lock());
  }

  // As async_lock, but WaitError::timed_out once `timeout` has passed on the holder's clock.
  boost::asio::awaitable<LockResult> async_lock_for(SteadyClock::duration timeout) {
    if (auto free = mutex_.try_lock()) co_return open(std::move(free));
    co_return open(co_await mutex_.async_lock_for(timeout));
  }

  // As async_lock_for, with an absolute deadline on the holder's clock.
  boost::asio::awaitable<LockResult> async_lock_until(SteadyClock::time_point deadline) {
    if (auto free = mutex_.try_lock()) co_return open(std::move(free));
    co_return open(co_await mutex_.async_lock_until(deadline));
  }

  // The lock at once if it is free; WaitError::would_block otherwise.
  LockResult try_lock() { return open(mutex_.try_lock()); }

  // Snapshots of the lock's state, for tests and diagnostics.
  bool is_locked() const { return mutex_.is_locked(); }
  std::size_t waiter_count() const { return mutex_.waiter_count(); }

 private:
  LockResult open(AsyncMutex::LockResult locked) {
    if (!locked) return Err{locked.error()};
    return Guard(std::move(locked).value(), &value_);
  }

  AsyncMutex mutex_;
  T value_;  // reached only through a Guard
};

template <class T>
class RwGuarded {
 public:
  // Shared, read-only access to the value while it lives.
  using ReadGuard = detail::ValueGuard<RwLock::ReadGuard, const T>;
  // Exclusive access to the value while it lives.
  using WriteGuard = detail::ValueGuard<RwLock::WriteGuard, T>;
  using ReadResult = Result<ReadGuard, WaitError>;
  using WriteResult = Result<WriteGuard, WaitError>;

  template <class... Args>
  explicit RwGuarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  RwGuarded(const RwGuarded&) = delete;
  RwGuarded& operator=(const RwGuarded&) = delete;

  // Waits for a share of the lock: a ReadGuard, or WaitError::aborted when cancelled.
  boost::asio::awaitable<ReadResult> async_read() {
    if (auto free = lock_.try_read()) co_return open_read(std::move(free));
    co_return open_read(co_await lock_.async_read());
  }

  // Waits for the lock alone: a WriteGuard, or WaitError::aborted when cancelled.
  boost::asio::awaitable<WriteResult> async_write() {
    if (auto free = lock_.try_write()) co_return open_write(std::move(free));
    co_return open_write(co_await lock_.async_write());
  }

  // A share at once if no writer holds the lock and nobody waits; WaitError::would_block otherwise.
  ReadResult try_read() { return open_read(lock_.try_read()); }
  // The lock at once if nobody holds it; WaitError::would_block otherwise.
  WriteResult try_write() { return open_write(lock_.try_write()); }

  // The number of queued waits. A snapshot, for tests and diagnostics.
  std::size_t waiter_count() const { return lock_.waiter_count(); }

 private:
  ReadResult open_read(RwLock::ReadResult locked) const {
    if (!locked) return Err{locked.error()};
    return ReadGuard(std::move(locked).value(), &value_);
  }
  WriteResult open_write(RwLock::WriteResult locked) {
    if (!locked) return Err{locked.error()};
    return WriteGuard(std::move(locked).value(), &value_);
  }

  RwLock lock_;
  T value_;  // read through a ReadGuard, changed through a WriteGuard
};

}  // namespace drovelith
