#pragma once
// run_coroutine: runs one coroutine to its end on an io_context of `threads` threads and returns
// its value, for tests of asynchronous code. An exception escaping the coroutine is rethrown.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace drovelith::testing {

template <class T>
T run_coroutine(boost::asio::awaitable<T> coro, int threads = 1) {
  boost::asio::io_context ioc;
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(ioc, std::move(coro), [&](std::exception_ptr e, T value) {
    if (e) {
      failure = e;
    } else {
      result.emplace(std::move(value));
    }
  });
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : extra) t.join();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline void run_coroutine(boost::asio::awaitable<void> coro, int threads = 1) {
  boost::asio::io_context ioc;
  std::exception_ptr failure;
  boost::asio::co_spawn(ioc, std::move(coro), [&](std::exception_ptr e) { failure = e; });
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : extra) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace drovelith::testing
