#pragma once
// Helpers for the async primitive suites: spawning coroutines with a visible outcome, draining
// a single-threaded io_context step by step; run_threads (run_coroutine.hpp) runs one on several
// threads with a watchdog.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "tests/support/run_coroutine.hpp"

namespace drovelith::testing {

namespace asio = boost::asio;

// Where a spawned coroutine's result lands.
template <class T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;
  std::atomic<bool> done{false};
};

// Spawns `a` on `ex`. With a connected `slot`, emitting its signal cancels the coroutine.
// (The result travels through a wrapper because co_spawn wants default-constructible results.)
template <class T>
std::shared_ptr<Outcome<T>> spawn(const asio::any_io_executor& ex, asio::awaitable<T> a,
                                  asio::cancellation_slot slot = {}) {
  auto out = std::make_shared<Outcome<T>>();
  auto body = [](asio::awaitable<T> a, std::shared_ptr<Outcome<T>> out) -> asio::awaitable<void> {
    out->value.emplace(co_await std::move(a));
  };
  asio::co_spawn(ex, body(std::move(a), out), asio::bind_cancellation_slot(slot, [out](std::exception_ptr e) {
    out->error = e;
    out->done = true;
  }));
  return out;
}

// A coroutine without a result; its Outcome holds true once it returned.
inline std::shared_ptr<Outcome<bool>> spawn(const asio::any_io_executor& ex, asio::awaitable<void> a,
                                            asio::cancellation_slot slot = {}) {
  auto out = std::make_shared<Outcome<bool>>();
  asio::co_spawn(ex, std::move(a), asio::bind_cancellation_slot(slot, [out](std::exception_ptr e) {
    out->error = e;
    if (!e) out->value.emplace(true);
    out->done = true;
  }));
  return out;
}

template <class T>
auto spawn(asio::io_context& ctx, asio::awaitable<T> a, asio::cancellation_slot slot = {}) {
  return spawn(asio::any_io_executor(ctx.get_executor()), std::move(a), slot);
}

// Runs every handler that is ready, without waiting for timers or pending waits.
inline void drain(asio::io_context& ctx) {
  ctx.restart();
  ctx.poll();
}

// Yields to the executor once: lets other coroutines run.
inline asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace drovelith::testing
