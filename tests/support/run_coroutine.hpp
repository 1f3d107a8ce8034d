#pragma once
// The one runner of the asynchronous suites: run_coroutine runs a coroutine on an io_context served
// by `threads` threads until the context is out of work, returns the coroutine's value and rethrows
// its exception. A real-time watchdog stops the context after `limit`, so a wait that never
// completes fails the test (CoroutineDidNotFinish) instead of hanging the run; so does a coroutine
// left waiting when nothing is left to wake it.
//
// run_threads is the watchdog loop alone, for suites that spawn their coroutines themselves.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace drovelith::testing {

// Far below ctest's own timeout, so the failure names the coroutine rather than the program.
inline constexpr std::chrono::seconds kCoroutineLimit{120};

// The coroutine did not come to its end: the watchdog stopped the context, or the context ran out
// of work while the coroutine still waited.
struct CoroutineDidNotFinish : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Runs `ctx` on `threads` threads until it is out of work. Returns false, after stopping it, if
// that takes longer than `limit`.
inline bool run_threads(boost::asio::io_context& ctx, int threads, std::chrono::seconds limit = kCoroutineLimit) {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  bool timed_out = false;
  std::thread watchdog([&] {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, limit, [&] { return finished; })) {
      timed_out = true;
      ctx.stop();
    }
  });
  ctx.restart();
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { ctx.run(); });
  for (auto& t : pool) t.join();
  {
    std::lock_guard lk(mu);
    finished = true;
  }
  cv.notify_all();
  watchdog.join();
  return !timed_out;
}

// On the caller's context, for a coroutine made with it (a counting executor, say). The coroutine
// itself runs on the context's plain executor.
template <class T>
T run_coroutine(boost::asio::io_context& ctx, boost::asio::awaitable<T> coro, int threads = 1,
                std::chrono::seconds limit = kCoroutineLimit) {
  // co_spawn wants a default-constructible result, so the value travels through an optional.
  using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;
  std::optional<Stored> value;
  std::exception_ptr failure;
  auto body = [](boost::asio::awaitable<T> c, std::optional<Stored>& out) -> boost::asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(c);
      out.emplace(true);
    } else {
      out.emplace(co_await std::move(c));
    }
  };
  boost::asio::co_spawn(ctx, body(std::move(coro), value), [&failure](std::exception_ptr e) { failure = e; });
  if (!run_threads(ctx, threads, limit)) {
    throw CoroutineDidNotFinish("the coroutine did not finish within " + std::to_string(limit.count()) +
                                " s; its io_context was stopped");
  }
  if (failure) std::rethrow_exception(failure);
  if (!value) throw CoroutineDidNotFinish("the io_context ran out of work while the coroutine still waited");
  if constexpr (std::is_void_v<T>) {
    return;
  } else {
    return std::move(*value);
  }
}

// On a fresh io_context of its own.
template <class T>
T run_coroutine(boost::asio::awaitable<T> coro, int threads = 1, std::chrono::seconds limit = kCoroutineLimit) {
  boost::asio::io_context ctx(threads);
  return run_coroutine(ctx, std::move(coro), threads, limit);
}

}  // namespace drovelith::testing
