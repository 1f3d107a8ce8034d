#include "drovelith/support/oneshot.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "tests/support/async_test_support.hpp"

namespace drovelith {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::drain;
using testing::spawn;
using Shot = Oneshot<std::string>;

TEST(Oneshot, HandsTheValueToAWaitingOrALaterReceive) {
  asio::io_context ctx;
  {
    auto [tx, rx] = Shot::create();
    auto waiting = spawn(ctx, rx.async_receive());
    drain(ctx);
    EXPECT_EQ(rx.waiter_count(), 1u);
    ASSERT_TRUE(tx.send("early waiter").ok());
    drain(ctx);
    EXPECT_EQ(waiting->value->value(), "early waiter");
    // Only once.
    EXPECT_EQ(rx.try_receive().error(), WaitError::closed);
    auto again = tx.send("twice");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "twice");
  }
  {
    auto [tx, rx] = Shot::create();
    ASSERT_TRUE(tx.send("sent first").ok());
    { auto gone = std::move(tx); }  // a sent value survives its sender
    auto later = spawn(ctx, rx.async_receive());
    drain(ctx);
    EXPECT_EQ(later->value->value(), "sent first");
  }
}

TEST(Oneshot, ASenderDroppedWithoutSendingClosesTheReceiver) {
  asio::io_context ctx;
  auto [tx, rx] = Shot::create();
  EXPECT_EQ(rx.try_receive().error(), WaitError::would_block);
  auto waiting = spawn(ctx, rx.async_receive());
  drain(ctx);
  { auto gone = std::move(tx); }
  drain(ctx);
  ASSERT_TRUE(waiting->done);
  EXPECT_EQ(waiting->value->error(), WaitError::closed);
  EXPECT_EQ(rx.try_receive().error(), WaitError::closed);
}

TEST(Oneshot, SendingToAGoneReceiverFailsAndReturnsTheValue) {
  auto [tx, rx] = Shot::create();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  auto r = tx.send("nobody");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "nobody");
}

TEST(Oneshot, TimedReceiveGivesUpAndALateValueWaitsForTheNextReceive) {
  asio::io_context ctx;
  ManualSteadyClock clock;
  auto [tx, rx] = Shot::create(clock);
  auto timed = spawn(ctx, rx.async_receive_for(1500ms));
  drain(ctx);
  clock.advance(1499ms);
  drain(ctx);
  EXPECT_FALSE(timed->done);
  clock.advance(1ms);
  drain(ctx);
  ASSERT_TRUE(timed->done);
  EXPECT_EQ(timed->value->error(), WaitError::timed_out);
  EXPECT_EQ(rx.waiter_count(), 0u);

  ASSERT_TRUE(tx.send("late").ok());
  EXPECT_EQ(rx.try_receive().value(), "late");
}

}  // namespace
}  // namespace drovelith
