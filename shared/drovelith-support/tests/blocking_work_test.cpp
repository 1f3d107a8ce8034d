#include "drovelith/support/blocking_work.hpp"

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/run_coroutine.hpp"

namespace drovelith {
namespace {

namespace asio = boost::asio;

// A result that cannot be made empty, as the configuration's results cannot.
struct NoDefault {
  explicit NoDefault(std::string t) : text(std::move(t)) {}
  std::string text;
};

TEST(RunBlocking, RunsOnItsPoolAndResumesOnTheCallersExecutor) {
  auto body = []() -> asio::awaitable<bool> {
    const auto caller = std::this_thread::get_id();
    auto ex = co_await asio::this_coro::executor;
    std::thread::id worker;
    auto got = co_await run_blocking([&] {
      worker = std::this_thread::get_id();
      return NoDefault("read");
    });
    std::thread::id void_worker;
    co_await run_blocking([&] { void_worker = std::this_thread::get_id(); });
    auto after = co_await asio::this_coro::executor;
    EXPECT_NE(worker, caller);
    EXPECT_NE(void_worker, caller) << "the void form runs on the pool too";
    EXPECT_EQ(std::this_thread::get_id(), caller) << "back on the caller's one thread";
    EXPECT_EQ(got.text, "read");
    co_return after == ex;
  };
  EXPECT_TRUE(testing::run_coroutine(body(), 1));
}

TEST(RunBlocking, AThrowingCallReachesTheCaller) {
  auto body = []() -> asio::awaitable<std::string> {
    try {
      (void)co_await run_blocking([]() -> int { throw std::runtime_error("disk gone"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no exception";
  };
  EXPECT_EQ(testing::run_coroutine(body(), 1), "disk gone");
}

}  // namespace
}  // namespace drovelith
