#pragma once
// RwLock: an asynchronous reader-writer lock for coroutines: any number of readers, or one
// writer. Both kinds of guard may be held across co_await.
//
// Fairness is FIFO: waits are served in arrival order, consecutive readers at the head of the
// queue enter together, and a reader that arrives while anyone waits queues behind. So a waiting
// writer is never starved by a stream of readers, nor readers by writers. The lock is not
// recursive and a read guard cannot be upgraded.
//
// Every wait honours Asio per-operation cancellation: it completes with WaitError::aborted and
// leaves the queue (which may let the readers behind it in); a grant made at the same moment is
// released again, never lost.
//
// Thread-safety: every member may be called from any thread while the io_context is run by any
// number of threads. Completions are submitted to the waiting handler's associated executor.
// Guard objects themselves are not thread-safe.

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <memory>
#include <utility>

#include "drovelith/support/detail/waiter.hpp"
#include "drovelith/support/result.hpp"
#include "drovelith/support/wait_error.hpp"

namespace drovelith {

class RwLock {
  struct State;

 public:
  // Shared ownership of the lock. Move-only; an empty guard owns nothing.
  class ReadGuard {
   public:
    ReadGuard() = default;
    ReadGuard(ReadGuard&& other) noexcept : state_(std::move(other.state_)) {}
    ReadGuard& operator=(ReadGuard&& other) noexcept {
      if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~ReadGuard() { unlock(); }

    bool owns_lock() const noexcept { return state_ != nullptr; }
    explicit operator bool() const noexcept { return owns_lock(); }
    // Releases this reader's share now. No effect when !owns_lock().
    void unlock() noexcept { release(std::move(state_), false); }

   private:
    friend class RwLock;
    explicit ReadGuard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  // Exclusive ownership of the lock. Move-only; an empty guard owns nothing.
  class WriteGuard {
   public:
    WriteGuard() = default;
    WriteGuard(WriteGuard&& other) noexcept : state_(std::move(other.state_)) {}
    WriteGuard& operator=(WriteGuard&& other) noexcept {
      if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~WriteGuard() { unlock(); }

    bool owns_lock() const noexcept { return state_ != nullptr; }
    explicit operator bool() const noexcept { return owns_lock(); }
    // Releases the lock now. No effect when !owns_lock().
    void unlock() noexcept { release(std::move(state_), true); }

   private:
    friend class RwLock;
    explicit WriteGuard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  using ReadResult = Result<ReadGuard, WaitError>;
  using WriteResult = Result<WriteGuard, WaitError>;

  RwLock();
  // Outstanding guards and waits keep the internals alive, so they stay valid.
  ~RwLock();
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // Waits for a share of the lock. Completes with a ReadGuard, or WaitError::aborted.
  template <class CompletionToken = boost::asio::use_awaitable_t<>>
  auto async_read(CompletionToken&& token = {}) {
    return boost::asio::async_initiate<CompletionToken, void(ReadResult)>(
        [](auto handler, std::shared_ptr<State> state) {
          start(state, detail::make_waiter<Grant, bool, ToRead>(std::move(handler)), false);
        },
        token, state_);
  }

  // Waits for the lock alone. Completes with a WriteGuard, or WaitError::aborted.
  template <class CompletionToken = boost::asio::use_awaitable_t<>>
  auto async_write(CompletionToken&& token = {}) {
    return boost::asio::async_initiate<CompletionToken, void(WriteResult)>(
        [](auto handler, std::shared_ptr<State> state) {
          start(state, detail::make_waiter<Grant, bool, ToWrite>(std::move(handler)), true);
        },
        token, state_);
  }

  // A share at once if no writer holds the lock and nobody waits; WaitError::would_block otherwise.
  ReadResult try_read();
  // The lock at once if nobody holds it; WaitError::would_block otherwise.
  WriteResult try_write();

  // The number of queued waits, readers and writers. A snapshot, for tests and diagnostics.
  std::size_t waiter_count() const;

 private:
  // What a granted wait receives before it becomes a guard: the state it now holds a share of.
  using Grant = Result<std::shared_ptr<State>, WaitError>;
  using RwWaiter = detail::Waiter<Grant, bool>;  // payload: true for a writer

  struct ToRead {
    ReadResult operator()(Grant g) const {
      if (!g.ok()) return Err{g.error()};
      return ReadGuard(std::move(g).value());
    }
  };
  struct ToWrite {
    WriteResult operator()(Grant g) const {
      if (!g.ok()) return Err{g.error()};
      return WriteGuard(std::move(g).value());
    }
  };

  static void start(const std::shared_ptr<State>& state, std::shared_ptr<RwWaiter> w, bool writer);
  static void release(std::shared_ptr<State> state, bool writer) noexcept;

  std::shared_ptr<State> state_;
};

}  // namespace drovelith
