// PendingRequests on its own: delivery, replacement, emptying with a reason code, and the
// time-limit sweep's boundary, each run with one and with four runtime threads.
#include "drovelith/ipc/pending.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/bridge_test_support.hpp"

namespace drovelith::ipc {
namespace {

using namespace std::chrono_literals;
using namespace testing;

class PendingRequestsTest : public ::testing::TestWithParam<int> {
 protected:
  ManualSteadyClock clock_;
};

TEST_P(PendingRequestsTest, AnAnswerReachesItsWaiterOnceAndOthersAreDropped) {
  run_scenario(GetParam(), [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    PendingRequests table(clock_);
    auto first = co_await table.register_request("req-1", 5s);
    CO_ASSERT_TRUE(first.ok());
    // Registering the same id again replaces the entry: the first waiter's channel closes.
    auto second = co_await table.register_request("req-1", 5s);
    CO_ASSERT_TRUE(second.ok());
    auto replaced = start(ex, first->async_receive());
    co_await until_done(replaced);
    EXPECT_EQ(replaced->value->error(), WaitError::closed);

    const ResponsePayload answer = ResponsePayload::failed("req-1", "Blueprint not found");
    EXPECT_TRUE(co_await table.complete(answer));
    auto got = second->try_receive();
    CO_ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, answer);
    // The entry is gone: a second answer, or one for an unknown id, finds nobody.
    EXPECT_FALSE(co_await table.complete(answer));
    const ResponsePayload stray = ResponsePayload::failed("unknown", "x");
    EXPECT_FALSE(co_await table.complete(stray));
    EXPECT_EQ(co_await table.size(), 0u);
  });
}

TEST_P(PendingRequestsTest, FailAllAnswersEveryWaiterWithTheReasonCode) {
  const std::vector<std::string_view> codes = {reason::kSessionReset,     reason::kConnectionLost,
                                               reason::kHeartbeatSendFailed, reason::kHeartbeatTimeout,
                                               reason::kVersionIncompatible};
  run_scenario(GetParam(), [&](asio::any_io_executor) -> asio::awaitable<void> {
    PendingRequests table(clock_);
    co_await table.fail_all(std::string(reason::kSessionReset));  // empty: nothing to do
    EXPECT_EQ(co_await table.size(), 0u);
    for (std::string_view code : codes) {
      auto a = co_await table.register_request("a", 5s);
      auto b = co_await table.register_request("b", 5s);
      CO_ASSERT_TRUE(a.ok() && b.ok());
      co_await table.fail_all(std::string(code));
      EXPECT_EQ(co_await table.size(), 0u);
      using Entry = std::pair<PendingRequests::Receiver*, std::string>;
      for (const auto& [rx, id] : {Entry{&*a, "a"}, Entry{&*b, "b"}}) {
        auto got = rx->try_receive();
        CO_ASSERT_TRUE(got.ok());
        EXPECT_EQ(got->request_id, id);
        EXPECT_FALSE(got->success);
        EXPECT_FALSE(got->data.has_value());
        EXPECT_EQ(got->error, std::string(code));
        EXPECT_TRUE(got->reply_flag);
      }
    }
  });
}

TEST_P(PendingRequestsTest, TheSweepRemovesEntriesExactlyAtTheirLimit) {
  run_scenario(GetParam(), [&](asio::any_io_executor) -> asio::awaitable<void> {
    PendingRequests table(clock_);
    auto at_limit = co_await table.register_request("at-limit", 1500ms);
    clock_.advance(1ms);
    auto one_ms_short = co_await table.register_request("one-ms-short", 1500ms);
    CO_ASSERT_TRUE(at_limit.ok() && one_ms_short.ok());

    clock_.advance(1499ms);  // "at-limit" is exactly 1500 ms old, the other 1499 ms
    co_await table.remove_expired();
    EXPECT_EQ(co_await table.size(), 1u);
    EXPECT_EQ(at_limit->try_receive().error(), WaitError::closed);
    EXPECT_EQ(one_ms_short->try_receive().error(), WaitError::would_block);

    clock_.advance(1ms);
    co_await table.remove_expired();
    EXPECT_EQ(co_await table.size(), 0u);
    EXPECT_EQ(one_ms_short->try_receive().error(), WaitError::closed);
  });
}

INSTANTIATE_TEST_SUITE_P(Threads, PendingRequestsTest, kThreadCounts);

}  // namespace
}  // namespace drovelith::ipc
