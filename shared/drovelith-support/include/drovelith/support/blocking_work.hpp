#pragma once
// Blocking work (a file read, a wait for a lock that file work holds) asked for by a coroutine
// on the runtime: it runs on a small pool of threads of its own and the coroutine resumes on its
// own executor, so that no runtime thread waits for the disk.
//
//   auto settings = co_await run_blocking([&] { return config->load_settings(); });
//
// The callable runs on another thread while the coroutine is suspended: it may use the
// coroutine's locals (the coroutine touches nothing meanwhile), but nothing that the
// coroutine's strand alone guards.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <type_traits>
#include <utility>

namespace drovelith {

// Four threads for the whole process, made at first use: the coroutines' file work shares them
// with the plain bodies of the page commands, a few of which wait for the main thread. Never
// destroyed: joined at exit, its threads would end after the libraries' own exit handlers (those
// of OpenSSL) had dropped the per-thread state they would free, and a job still running then
// would hold the exit up.
inline boost::asio::thread_pool& blocking_pool() {
  static auto* pool = new boost::asio::thread_pool(4);
  return *pool;
}

namespace detail {
// The body cannot be stopped once it runs, so the caller's cancellation is not handed on: handing
// it on would emit the signal on a pool thread while the caller, resumed on its own thread, drops
// it (a race TSan reports). A cancelled caller sees it at its next wait instead.
inline auto unstoppable() {
  return boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable);
}
}  // namespace detail

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f) {
  using detail::unstoppable;
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::co_spawn(
        blocking_pool(), [&]() -> boost::asio::awaitable<void> { f(); co_return; }, unstoppable());
  } else {
    // Through an optional: the result need not be default-constructible.
    std::optional<R> out;
    co_await boost::asio::co_spawn(
        blocking_pool(), [&]() -> boost::asio::awaitable<void> { out.emplace(f()); co_return; }, unstoppable());
    co_return std::move(*out);
  }
}

}  // namespace drovelith
