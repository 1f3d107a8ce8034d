// StopSignal: sleeps on a manual clock that end at their deadline or at stop(), never both; with
// one and with four runtime threads.
#include "drovelith/ipc/stop_signal.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "tests/support/bridge_test_support.hpp"

namespace drovelith::ipc {
namespace {

using namespace std::chrono_literals;
using namespace testing;

class StopSignalTest : public ::testing::TestWithParam<int> {
 protected:
  ManualSteadyClock clock_;
};

TEST_P(StopSignalTest, ASleepEndsAtItsDeadlineAndNotBefore) {
  run_scenario(GetParam(), [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    StopSignal signal;
    auto sleep = start(ex, signal.async_sleep_for(clock_, 10s));
    co_await until([&] { return signal.sleeper_count() == 1; }, "the sleep to start");
    co_await advance_when_idle(clock_, ex, 10s - 1ms);
    co_await until_idle(ex);
    EXPECT_FALSE(finished(sleep));
    co_await advance_when_idle(clock_, ex, 1ms);
    co_await until_done(sleep);
    EXPECT_TRUE(*sleep->value);
    EXPECT_EQ(signal.sleeper_count(), 0u);
    EXPECT_FALSE(signal.stopped());
  });
}

TEST_P(StopSignalTest, StopEndsEverySleepAtOnceAndLaterSleepsDoNotWait) {
  run_scenario(GetParam(), [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    StopSignal signal;
    const StopSignal copy = signal;
    std::vector<std::shared_ptr<Outcome<bool>>> sleeps;
    for (int i = 0; i < 3; ++i) sleeps.push_back(start(ex, copy.async_sleep_for(clock_, std::chrono::seconds(10 + i))));
    co_await until([&] { return signal.sleeper_count() == 3; }, "the sleeps to start");
    signal.stop();
    signal.stop();
    for (auto& s : sleeps) {
      co_await until_done(s);
      EXPECT_FALSE(*s->value);
    }
    EXPECT_TRUE(copy.stopped());
    EXPECT_EQ(clock_.pending_alarms(), 0u) << "the alarms of ended sleeps are gone";
    EXPECT_FALSE(co_await copy.async_sleep_for(clock_, 1h));
    // A deadline that had passed already does not win over the flag either.
    EXPECT_FALSE(co_await copy.async_sleep_until(clock_, clock_.now()));
  });
}

TEST_P(StopSignalTest, ADeadlineAndAStopAtTheSameMomentGiveOneAnswerEach) {
  run_scenario(GetParam(), [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    for (int round = 0; round < 200; ++round) {
      StopSignal signal;
      auto sleep = start(ex, signal.async_sleep_for(clock_, 1ms));
      co_await until([&] { return signal.sleeper_count() == 1; }, "the sleep to start");
      co_await advance_when_idle(clock_, ex, 1ms);
      if (round % 2 == 0) co_await yield();
      signal.stop();
      co_await until_done(sleep);
      CO_ASSERT_TRUE(sleep->value.has_value());
      EXPECT_EQ(signal.sleeper_count(), 0u);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Threads, StopSignalTest, kThreadCounts);

}  // namespace
}  // namespace drovelith::ipc
