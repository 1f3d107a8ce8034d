#include "drovelith/support/blocking_work.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <memory>
#include <atomic>
#include <chrono>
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

// A caller cancelled while its body runs on the pool (here: a race the timer wins) waits for the
// body and is resumed once, on its own executor; the cancellation must not be raced onto the
// pool's thread (TSan saw the signal emitted there while the caller dropped it).
TEST(RunBlocking, ACallerCancelledWhileTheBodyRunsWaitsForIt) {
  using namespace asio::experimental::awaitable_operators;
  std::atomic<int> finished{0};
  auto body = [&]() -> asio::awaitable<int> {
    int timer_won = 0;
    for (int i = 0; i < 30; ++i) {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::microseconds(200));
      auto won = co_await (run_blocking([&] {
                             std::this_thread::sleep_for(std::chrono::milliseconds(2));
                             finished.fetch_add(1);
                           }) ||
                           timer.async_wait(asio::use_awaitable));
      if (won.index() == 1) ++timer_won;
    }
    co_return timer_won;
  };
  const int timer_won = testing::run_coroutine(body(), 2);
  EXPECT_EQ(finished.load(), 30) << "every body ran to its end before its caller went on";
  EXPECT_GT(timer_won, 0);
}

}  // namespace
}  // namespace drovelith
