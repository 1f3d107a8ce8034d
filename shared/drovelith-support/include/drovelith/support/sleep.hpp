#pragma once
// sleep_until / sleep_for: a pause timed on a SteadyClock, so that code which waits between its
// steps follows a ManualSteadyClock in tests instead of sleeping for real.
//
// A sleep completes with success once the clock reaches the deadline (at once when it is there
// already), or with WaitError::aborted when Asio per-operation cancellation ends it first. It
// keeps the awaiting coroutine's execution context busy while it is pending.
//
// Thread-safety: a sleep may be awaited on any thread while the io_context is run by any number
// of threads; it resumes on the awaiting coroutine's executor, never inside the clock's call.

#include <boost/asio/awaitable.hpp>

#include <variant>

#include "drovelith/support/oneshot.hpp"
#include "drovelith/support/result.hpp"
#include "drovelith/support/steady_clock.hpp"
#include "drovelith/support/wait_error.hpp"

namespace drovelith {

// Waits `d` on `clock`. `clock` must outlive the sleep.
inline boost::asio::awaitable<Result<void, WaitError>> sleep_for(const SteadyClock& clock, SteadyClock::duration d) {
  // Nothing is ever sent: the receive's time limit is the sleep, and its waiter already races
  // the alarm against cancellation under one lock.
  auto [tx, rx] = Oneshot<std::monostate>::create(clock);
  auto waited = co_await rx.async_receive_for(d);
  if (waited.ok() || waited.error() == WaitError::timed_out) co_return Result<void, WaitError>{};
  co_return Err{waited.error()};
}

// Waits until `clock` reaches `deadline`. `clock` must outlive the sleep.
inline boost::asio::awaitable<Result<void, WaitError>> sleep_until(const SteadyClock& clock,
                                                                  SteadyClock::time_point deadline) {
  const SteadyClock::time_point now = clock.now();
  const SteadyClock::duration left = deadline > now ? deadline - now : SteadyClock::duration::zero();
  co_return co_await sleep_for(clock, left);
}

}  // namespace drovelith
