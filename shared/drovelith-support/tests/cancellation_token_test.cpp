#include "drovelith/support/cancellation_token.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include <boost/asio/steady_timer.hpp>

#include <chrono>

#include "tests/support/async_test_support.hpp"

namespace drovelith {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::drain;
using testing::spawn;

TEST(CancellationToken, CancelWakesEveryWaiterAndLaterWaitsCompleteAtOnce) {
  asio::io_context ctx;
  CancellationToken token;
  CancellationToken copy = token;
  auto w1 = spawn(ctx, token.async_wait());
  auto w2 = spawn(ctx, copy.async_wait());
  drain(ctx);
  EXPECT_EQ(token.waiter_count(), 2u);
  EXPECT_FALSE(w1->done);

  copy.cancel();
  copy.cancel();  // idempotent
  EXPECT_TRUE(token.is_cancelled());
  drain(ctx);
  EXPECT_TRUE(w1->value->ok());
  EXPECT_TRUE(w2->value->ok());

  auto after = spawn(ctx, token.async_wait());
  drain(ctx);
  EXPECT_TRUE(after->value->ok());
}

TEST(CancellationToken, ChildrenFollowTheirParentButNotTheOtherWay) {
  asio::io_context ctx;
  CancellationToken parent;
  CancellationToken child = parent.child();
  CancellationToken grandchild = child.child();
  CancellationToken sibling = parent.child();

  auto waiting = spawn(ctx, grandchild.async_wait());
  drain(ctx);
  sibling.cancel();
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());

  parent.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  drain(ctx);
  EXPECT_TRUE(waiting->value->ok());
  EXPECT_TRUE(parent.child().is_cancelled());
}

// Works in steps until told to stop; returns the number of steps.
asio::awaitable<int> stepping_loop(CancellationToken token, std::shared_ptr<std::atomic<int>> progress) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  int steps = 0;
  while (!token.is_cancelled()) {
    timer.expires_after(1ms);
    co_await timer.async_wait(asio::use_awaitable);
    ++steps;
    progress->store(steps);
  }
  co_return steps;
}

// Parks until told to stop.
asio::awaitable<bool> parked_loop(CancellationToken token) {
  auto r = co_await token.async_wait();
  co_return r.ok();
}

// Stops the loops once the stepping one has made a few steps, however slow the machine is.
asio::awaitable<void> stop_after_steps(CancellationToken token, std::shared_ptr<std::atomic<int>> progress) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (progress->load() < 3) {
    timer.expires_after(1ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  token.cancel();
}

TEST(CancellationToken, StopsLoops) {
  asio::io_context ctx;
  CancellationToken token;
  auto progress = std::make_shared<std::atomic<int>>(0);
  auto stepping = spawn(ctx, stepping_loop(token.child(), progress));
  auto parked = spawn(ctx, parked_loop(token.child()));
  spawn(ctx, stop_after_steps(token, progress));
  ASSERT_TRUE(testing::run_threads(ctx, 2, std::chrono::seconds(30)));
  ASSERT_TRUE(stepping->done);
  EXPECT_GE(*stepping->value, 3);
  EXPECT_TRUE(parked->done);
  EXPECT_TRUE(*parked->value);
}

}  // namespace
}  // namespace drovelith
