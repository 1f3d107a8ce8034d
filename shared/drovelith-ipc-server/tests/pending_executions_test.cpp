// PendingExecutions on its own: early results, waits with and without a time limit, replacement,
// emptying with a reason code, the sweep, and the bounds on early results nobody collects.
#include "drovelith/ipc/pending_executions.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/bridge_test_support.hpp"

namespace drovelith::ipc {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using WaitResult = Result<ExecutionOutcome, IPCError>;

// The two outcomes differ in all three fields, so an equality check shows which of them a wait was
// given.
const ExecutionOutcome kFirst{true, "first output", std::nullopt};
const ExecutionOutcome kSecond{false, std::nullopt, "NameError: name 'x' is not defined"};

// The error is read only once ok() has ruled out a value, because a Result holds one or the other.
bool timed_out(const WaitResult& r) { return !r.ok() && r.error().get_if<IPCError::ReceiveTimeout>(); }

// Matches the message text as well as the error kind, so a ConnectionFailed raised for some other
// reason does not count. Rewording that message in the table fails the replacement test.
bool channel_closed(const WaitResult& r) {
  if (r.ok()) return false;
  const auto* failed = r.error().get_if<IPCError::ConnectionFailed>();
  return failed && failed->message == "Result channel closed";
}

// The parameter is the thread count that each test hands to run_scenario. gtest builds a new
// fixture for each test and parameter, so every scenario starts with a fresh clock and no alarms.
class PendingExecutionsTest : public ::testing::TestWithParam<int> {
 protected:
  ManualSteadyClock clock_;
};

TEST_P(PendingExecutionsTest, AnEarlyResultIsTakenOnceAndTheNextWaitWaits) {
  run_scenario(GetParam(), [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    PendingExecutions table(clock_);
    // Nobody is waiting for this id yet, so the outcome is stored as an early result.
    co_await table.complete("exec-1", kFirst);
    EXPECT_EQ(co_await table.early_result_count(), 1u);

    auto early = co_await table.wait("exec-1", 1000);  // no time passes
    CO_ASSERT_TRUE(early.ok());
    EXPECT_EQ(*early, kFirst);
    EXPECT_EQ(co_await table.early_result_count(), 0u);
    EXPECT_EQ(co_await table.waiter_count(), 0u);

    auto next = start(ex, table.wait("exec-1", 1000));
    // An armed timer proves that the wait found no stored result and is registered. Without this
    // step complete() could run first and store an early result, and the waiter path would go
    // untested.
    co_await until([&] { return clock_.pending_alarms() == 1; }, "the second wait to arm its timer");
    EXPECT_FALSE(finished(next));
    co_await table.complete("exec-1", kSecond);
    co_await until_done(next);
    CO_ASSERT_TRUE(next->value->ok());
    EXPECT_EQ(**next->value, kSecond);
    EXPECT_EQ(co_await table.waiter_count(), 0u);
  });
}

TEST_P(PendingExecutionsTest, TwoCompletionsWithNobodyWaitingKeepTheSecond) {
  run_scenario(GetParam(), [&](asio::any_io_executor) -> asio::awaitable<void> {
    PendingExecutions table(clock_);
    co_await table.complete("exec-1", kFirst);
    // The second outcome overwrites the first under the same id rather than queueing behind it, so
    // the count stays at 1.
    co_await table.complete("exec-1", kSecond);
    EXPECT_EQ(co_await table.early_result_count(), 1u);
    auto got = co_await table.wait("exec-1", 0);
    CO_ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, kSecond);
  });
}

TEST_P(PendingExecutionsTest, ZeroTimeoutDoesNotWaitAndLeavesNoWaiterBehind) {
  run_scenario(GetParam(), [&](asio::any_io_executor) -> asio::awaitable<void> {
    PendingExecutions table(clock_);
    EXPECT_TRUE(timed_out(co_await table.wait("exec-1", 0)));
    EXPECT_EQ(co_await table.waiter_count(), 0u);
    // With a limit of 0 the wait only looks for a stored result: it neither registers a waiter nor
    // arms a timer.
    EXPECT_EQ(clock_.pending_alarms(), 0u);
    // So an outcome that comes afterwards is kept, and the next look finds it.
    co_await table.complete("exec-1", kFirst);
    auto got = co_await table.wait("exec-1", 0);
    CO_ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, kFirst);
  });
}

TEST_P(PendingExecutionsTest, AWaiterThatTimedOutKeepsItsEntryAndTheOutcomeIsLost) {
  run_scenario(GetParam(), [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    PendingExecutions table(clock_);
    auto waiting = start(ex, table.wait("exec-1", 1500));
    co_await until([&] { return clock_.pending_alarms() == 1; }, "the wait to arm its timer");
    // Stops 1 ms short of the 1500 ms limit. Letting the runtime go idle afterwards gives a
    // wrongly early timeout the chance to show before finished() is checked.
    co_await advance_when_idle(clock_, ex, 1499ms);
    co_await until_idle(ex);
    EXPECT_FALSE(finished(waiting));
    co_await advance_when_idle(clock_, ex, 1ms);
    co_await until_done(waiting);
    EXPECT_TRUE(timed_out(*waiting->value));
    // Unlike a wait with a limit of 0, one that really waited leaves its entry in the table when
    // it times out.
    EXPECT_EQ(co_await table.waiter_count(), 1u);

    // The outcome goes to the entry left behind, which is removed with nobody listening. It is not
    // stored as an early result either, so both counts end at 0.
    co_await table.complete("exec-1", kFirst);
    EXPECT_EQ(co_await table.waiter_count(), 0u);
    EXPECT_EQ(co_await table.early_result_count(), 0u);
  });
}

TEST_P(PendingExecutionsTest, ASecondWaitForTheSameIdReplacesTheFirst) {
  run_scenario(GetParam(), [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    PendingExecutions table(clock_);
    auto first = start(ex, table.wait("exec-1", 5000));
    co_await until([&] { return clock_.pending_alarms() == 1; }, "the first wait");
    auto second = start(ex, table.wait("exec-1", 5000));
    co_await until_done(first);
    EXPECT_TRUE(channel_closed(*first->value));
    // The entry that remains must be the second wait's: the end of the first wait must not take
    // its successor's entry with it.
    co_await until_async([&]() -> asio::awaitable<bool> { co_return co_await table.waiter_count() == 1; });
    // One alarm means that the first wait's timer is gone and the second's is armed, so the
    // outcome below meets a registered waiter.
    co_await until([&] { return clock_.pending_alarms() == 1; }, "the second wait");
    co_await table.complete("exec-1", kFirst);
    co_await until_done(second);
    CO_ASSERT_TRUE(second->value->ok());
    EXPECT_EQ(**second->value, kFirst);
  });
}

TEST_P(PendingExecutionsTest, TheSweepRemovesWaitersExactlyAtTheirLimit) {
  run_scenario(GetParam(), [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    PendingExecutions table(clock_);
    auto at_limit = start(ex, table.wait("at-limit", 1500));
    co_await until([&] { return clock_.pending_alarms() == 1; }, "the first wait");
    co_await advance_when_idle(clock_, ex, 1ms);
    auto one_ms_short = start(ex, table.wait("one-ms-short", 1500));
    co_await until([&] { return clock_.pending_alarms() == 2; }, "the second wait");

    // The clock now stands at 1500 ms. "at-limit" began at 0 and is 1500 ms old, so the sweep
    // takes it; "one-ms-short" began at 1 and is 1499 ms old, so it stays. A wait's own timeout
    // leaves its entry in place, so the drop in the count is the sweep's doing.
    co_await advance_when_idle(clock_, ex, 1499ms);
    co_await table.remove_expired();
    EXPECT_EQ(co_await table.waiter_count(), 1u);
    co_await advance_when_idle(clock_, ex, 1ms);
    co_await table.remove_expired();
    EXPECT_EQ(co_await table.waiter_count(), 0u);
    // How the two waits ended is left open, since timer and sweep fall on the same instant. They
    // only have to finish before the table they run on goes out of scope.
    co_await until_done(at_limit);
    co_await until_done(one_ms_short);
  });
}

TEST_P(PendingExecutionsTest, FailAllAnswersWaitersAndDiscardsEarlyResults) {
  run_scenario(GetParam(), [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    PendingExecutions table(clock_);
    co_await table.fail_all(std::string(reason::kSessionReset));  // empty: nothing to do
    auto waiting = start(ex, table.wait("waited", 5000));
    co_await until([&] { return clock_.pending_alarms() == 1; }, "the wait");
    co_await table.complete("early", kFirst);

    co_await table.fail_all(std::string(reason::kSessionReset));
    co_await until_done(waiting);
    // The waiter gets a value, not an IPCError: fail_all delivers a failed outcome with the reason
    // code in its error field.
    CO_ASSERT_TRUE(waiting->value->ok());
    const ExecutionOutcome reset{false, std::nullopt, "SESSION_RESET"};
    EXPECT_EQ(**waiting->value, reset);
    EXPECT_EQ(co_await table.waiter_count(), 0u);
    EXPECT_EQ(co_await table.early_result_count(), 0u);
    // The discarded early result is not found: the wait for it waits.
    auto later = start(ex, table.wait("early", 1000));
    co_await until([&] { return clock_.pending_alarms() == 1; }, "the later wait");
    EXPECT_FALSE(finished(later));
    co_await table.complete("early", kSecond);
    co_await until_done(later);
    CO_ASSERT_TRUE(later->value->ok());
    EXPECT_EQ(**later->value, kSecond);
  });
}

TEST_P(PendingExecutionsTest, EarlyResultsExpireAfterTheirLifetime) {
  run_scenario(GetParam(), [&](asio::any_io_executor) -> asio::awaitable<void> {
    PendingExecutions table(clock_);
    EXPECT_EQ(table.limits().lifetime, 300s);
    co_await table.complete("old", kFirst);
    // "old" is now 299.999 s old, and "young" is stored at this moment. One more millisecond
    // brings "old" to exactly 300 s while "young" is only 1 ms old.
    clock_.advance(300s - 1ms);
    co_await table.complete("young", kSecond);
    co_await table.remove_expired();
    EXPECT_EQ(co_await table.early_result_count(), 2u);  // "old" is 1 ms short of the limit
    clock_.advance(1ms);
    // No sweep has run since the clock moved, so the wait itself must turn down an expired result.
    EXPECT_TRUE(timed_out(co_await table.wait("old", 0)));  // exactly 300 s old: gone
    auto young = co_await table.wait("young", 0);
    CO_ASSERT_TRUE(young.ok());
    EXPECT_EQ(*young, kSecond);

    // The sweep drops them too, without anyone looking.
    co_await table.complete("unclaimed", kFirst);
    clock_.advance(300s);
    co_await table.remove_expired();
    EXPECT_EQ(co_await table.early_result_count(), 0u);
  });
}

TEST_P(PendingExecutionsTest, EarlyResultsAreCappedOldestFirst) {
  run_scenario(GetParam(), [&](asio::any_io_executor) -> asio::awaitable<void> {
    PendingExecutions table(clock_);
    const std::size_t cap = table.limits().capacity;
    EXPECT_EQ(cap, 1024u);
    // The clock stands still while the table fills, so the age order among these entries can only
    // come from the order of the calls.
    for (std::size_t i = 0; i < cap; ++i) co_await table.complete("exec-" + std::to_string(i), kFirst);
    // A repeated id replaces its result and counts as the newest.
    co_await table.complete("exec-0", kSecond);
    // Repeating "exec-0" made it the newest and left "exec-1" the oldest. This new id would be
    // entry 1025, so "exec-1" is dropped and the count stays at 1024.
    co_await table.complete("exec-new", kFirst);
    EXPECT_EQ(co_await table.early_result_count(), cap);
    EXPECT_TRUE(timed_out(co_await table.wait("exec-1", 0)));  // the oldest, evicted
    auto replaced = co_await table.wait("exec-0", 0);
    CO_ASSERT_TRUE(replaced.ok());
    EXPECT_EQ(*replaced, kSecond);
    // "exec-2" was next in line, so finding it shows that only one entry was evicted.
    EXPECT_TRUE((co_await table.wait("exec-2", 0)).ok());
    EXPECT_TRUE((co_await table.wait("exec-new", 0)).ok());
  });
}

TEST_P(PendingExecutionsTest, AnOutcomeRacingItsWaitIsNeverLost) {
  run_scenario(GetParam(), [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    PendingExecutions table(clock_);
    constexpr int kRuns = 200;
    std::vector<std::shared_ptr<Outcome<WaitResult>>> waits;
    std::vector<std::shared_ptr<Outcome<bool>>> completions;
    for (int i = 0; i < kRuns; ++i) {
      const std::string id = "exec-" + std::to_string(i);
      // Alternate which one is started first; with four threads they also run at once.
      if (i % 2 == 0) {
        // The clock is never advanced here, so the 60000 ms limit cannot end a wait; only its
        // outcome can.
        waits.push_back(start(ex, table.wait(id, 60000)));
        completions.push_back(start(ex, table.complete(id, ExecutionOutcome{true, id, std::nullopt})));
      } else {
        // If the completion runs first, its outcome is stored and the wait must pick it up;
        // otherwise it must reach the registered waiter. Both vectors grow by one in either
        // branch, so index i names the same run in both.
        completions.push_back(start(ex, table.complete(id, ExecutionOutcome{true, id, std::nullopt})));
        waits.push_back(start(ex, table.wait(id, 60000)));
      }
    }
    for (int i = 0; i < kRuns; ++i) {
      co_await until_done(waits[i]);
      co_await until_done(completions[i]);
      CO_ASSERT_TRUE(waits[i]->value->ok());
      // Each outcome carries its own id as output, so one delivered to the wrong wait would show
      // here.
      EXPECT_EQ((*waits[i]->value)->output, "exec-" + std::to_string(i));
    }
    // Whichever side won each race, the outcome was used up: no waiter and no early result
    // remains.
    EXPECT_EQ(co_await table.waiter_count(), 0u);
    EXPECT_EQ(co_await table.early_result_count(), 0u);
  });
}

INSTANTIATE_TEST_SUITE_P(Threads, PendingExecutionsTest, kThreadCounts);

}  // namespace
}  // namespace drovelith::ipc
