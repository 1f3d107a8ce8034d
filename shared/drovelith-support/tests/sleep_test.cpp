#include "drovelith/support/sleep.hpp"

#include <gtest/gtest.h>

#include <boost/asio/cancellation_signal.hpp>

#include <chrono>

#include "tests/support/async_test_support.hpp"

namespace drovelith {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::drain;
using testing::spawn;

TEST(Sleep, EndsWhenTheClockReachesTheDeadline) {
  asio::io_context ctx;
  ManualSteadyClock clock;
  auto slept = spawn(ctx, sleep_for(clock, 1500ms));
  drain(ctx);
  clock.advance(1499ms);
  drain(ctx);
  EXPECT_FALSE(slept->done);
  clock.advance(1ms);
  drain(ctx);
  ASSERT_TRUE(slept->done);
  EXPECT_TRUE(slept->value->ok());
  EXPECT_EQ(clock.pending_alarms(), 0u);
}

TEST(Sleep, ADeadlineThatHasPassedEndsAtOnce) {
  asio::io_context ctx;
  ManualSteadyClock clock;
  const SteadyClock::time_point past = clock.now();
  clock.advance(1s);
  auto slept = spawn(ctx, sleep_until(clock, past));
  drain(ctx);
  ASSERT_TRUE(slept->done);
  EXPECT_TRUE(slept->value->ok());
}

TEST(Sleep, CancellationEndsItWithAborted) {
  asio::io_context ctx;
  ManualSteadyClock clock;
  asio::cancellation_signal signal;
  auto slept = spawn(ctx, sleep_for(clock, 1h), signal.slot());
  drain(ctx);
  EXPECT_FALSE(slept->done);
  signal.emit(asio::cancellation_type::terminal);
  drain(ctx);
  ASSERT_TRUE(slept->done);
  ASSERT_TRUE(slept->value.has_value());
  EXPECT_EQ(slept->value->error(), WaitError::aborted);
  EXPECT_EQ(clock.pending_alarms(), 0u);
}

}  // namespace
}  // namespace drovelith
