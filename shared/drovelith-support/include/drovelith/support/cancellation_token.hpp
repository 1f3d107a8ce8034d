#pragma once
// CancellationToken: a flag that, once set, stays set, with an asynchronous wait for it. Made to
// stop long-running loops: the loop checks is_cancelled() between steps or waits on async_wait()
// beside its other work.
//
// Copies of a token share one flag. child() makes a token that is cancelled whenever its parent
// is, and can also be cancelled alone without affecting the parent.
//
// async_wait honours Asio per-operation cancellation (WaitError::aborted; the waiter is removed).
//
// Thread-safety: every member may be called from any thread while the io_context is run by any
// number of threads; completions are submitted to the waiting handler's associated executor.

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <memory>

#include "drovelith/support/detail/waiter.hpp"
#include "drovelith/support/result.hpp"
#include "drovelith/support/wait_error.hpp"

namespace drovelith {

class CancellationToken {
  struct State;

 public:
  using WaitResult = Result<void, WaitError>;

  // A fresh token, not cancelled.
  CancellationToken();
  CancellationToken(const CancellationToken&) = default;
  CancellationToken& operator=(const CancellationToken&) = default;
  ~CancellationToken();

  // Sets the flag (for every copy and every descendant) and completes all waits. Idempotent.
  void cancel();

  bool is_cancelled() const noexcept;

  // A token cancelled when this one is; cancelling the child alone leaves this one untouched.
  // A child of a cancelled token starts cancelled.
  CancellationToken child() const;

  // Completes with success once the token is cancelled (at once if it already is), or with
  // WaitError::aborted when the wait itself is cancelled.
  template <class CompletionToken = boost::asio::use_awaitable_t<>>
  auto async_wait(CompletionToken&& token = {}) {
    return boost::asio::async_initiate<CompletionToken, void(WaitResult)>(
        [](auto handler, std::shared_ptr<State> state) {
          start_wait(state, detail::make_waiter<WaitResult, detail::Empty>(std::move(handler)));
        },
        token, state_);
  }

  // Whether both are copies of one token (children are tokens of their own).
  friend bool operator==(const CancellationToken& a, const CancellationToken& b) noexcept {
    return a.state_ == b.state_;
  }

  // Waits in progress. A snapshot, for tests and diagnostics.
  std::size_t waiter_count() const;

 private:
  using TokenWaiter = detail::Waiter<WaitResult, detail::Empty>;

  explicit CancellationToken(std::shared_ptr<State> s) : state_(std::move(s)) {}
  static void start_wait(const std::shared_ptr<State>& state, std::shared_ptr<TokenWaiter> w);

  std::shared_ptr<State> state_;
};

}  // namespace drovelith
