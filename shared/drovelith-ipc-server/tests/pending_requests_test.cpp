// PendingRequests on its own: delivery, replacement, emptying with a reason code, and the
// time-limit sweep's boundary, each run with one and with four runtime threads; and every way an
// exchange's wait (enter, async_wait) can end.
#include "drovelith/ipc/pending.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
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

// How an exchange's wait ends, for each thing that can happen to its entry: `before` acts before
// the wait begins, `during` while it waits (null: nothing). The expected outcome is an answer
// with `error` (empty: success) or a wait error; `left` is the table's size afterwards.
TEST_P(PendingRequestsTest, AnExchangesWaitEndsOnceForEachWayItsEntryCanGo) {
  using Act = std::function<void(PendingRequests&, ManualSteadyClock&, asio::cancellation_signal&)>;
  const ResponsePayload ok = ResponsePayload::succeeded("x", std::vector<std::uint8_t>{1, 2});
  struct Case {
    const char* name;
    Act before;
    Act during;
    std::optional<std::string> answer_error;  // set: an answer with this error ("" = success)
    WaitError error;                          // otherwise this
    std::size_t left;
  };
  const auto complete = [ok](PendingRequests& t, ManualSteadyClock&, asio::cancellation_signal&) {
    EXPECT_TRUE(t.complete_now(ok));
  };
  const auto refuse = [](PendingRequests& t, ManualSteadyClock&, asio::cancellation_signal&) {
    EXPECT_TRUE(t.complete_now(ResponsePayload::failed("x", "Blueprint not found")));
  };
  const std::vector<Case> cases = {
      {"answered while waiting", nullptr, complete, "", WaitError::aborted, 0},
      {"answered before the wait", complete, nullptr, "", WaitError::aborted, 0},
      {"answered with a failure", nullptr, refuse, "Blueprint not found", WaitError::aborted, 0},
      {"replaced while waiting", nullptr,
       [](PendingRequests& t, ManualSteadyClock&, asio::cancellation_signal&) { (void)t.enter("x", 5s); },
       std::nullopt, WaitError::closed, 1},
      {"replaced before the wait",
       [](PendingRequests& t, ManualSteadyClock&, asio::cancellation_signal&) { (void)t.enter("x", 5s); }, nullptr,
       std::nullopt, WaitError::closed, 1},
      {"removed while waiting", nullptr,
       [](PendingRequests& t, ManualSteadyClock&, asio::cancellation_signal&) { t.remove_now("x"); }, std::nullopt,
       WaitError::closed, 0},
      {"its limit passes", nullptr,
       [](PendingRequests&, ManualSteadyClock& c, asio::cancellation_signal&) { c.advance(2s); }, std::nullopt,
       WaitError::timed_out, 0},
      {"cancelled", nullptr,
       [](PendingRequests&, ManualSteadyClock&, asio::cancellation_signal& s) {
         s.emit(asio::cancellation_type::terminal);
       },
       std::nullopt, WaitError::aborted, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run_scenario(GetParam(), [&](asio::any_io_executor ex) -> asio::awaitable<void> {
      PendingRequests table(clock_);
      auto answer = table.enter("x", 5s);
      asio::cancellation_signal signal;
      if (c.before) c.before(table, clock_, signal);
      // The wait and the signal share a strand: a cancellation signal is not thread-safe.
      auto strand = asio::make_strand(ex);
      auto out = std::make_shared<Outcome<PendingRequests::AnswerResult>>();
      asio::co_spawn(
          strand,
          [](PendingRequests& t, std::shared_ptr<PendingRequests::Answer> a,
             std::shared_ptr<Outcome<PendingRequests::AnswerResult>> out) -> asio::awaitable<void> {
            const SteadyClock::duration limit = 1500ms;
            out->value.emplace(co_await t.async_wait(a, limit, asio::use_awaitable));
          }(table, std::move(answer), out),
          asio::bind_cancellation_slot(signal.slot(), [out](std::exception_ptr e) {
            out->error = e;
            out->done.store(true, std::memory_order_release);
          }));
      if (c.during) {
        co_await until_idle(ex);
        EXPECT_FALSE(finished(out));
        std::atomic<bool> acted{false};
        asio::post(strand, [&] {
          c.during(table, clock_, signal);
          acted.store(true, std::memory_order_release);
        });
        co_await until([&] { return acted.load(std::memory_order_acquire); }, "the act");
      }
      co_await until_done(out);
      CO_ASSERT_TRUE(out->value.has_value());
      const PendingRequests::AnswerResult& got = *out->value;
      if (c.answer_error) {
        CO_ASSERT_TRUE(got.ok());
        EXPECT_EQ(got->error.value_or(""), *c.answer_error);
        EXPECT_EQ(got->success, c.answer_error->empty());
      } else {
        CO_ASSERT_TRUE(!got.ok());
        EXPECT_EQ(got.error(), c.error);
      }
      EXPECT_EQ(co_await table.size(), c.left);
      // Whatever ended the wait, a late answer finds nobody waiting, or the entry that replaced it.
      EXPECT_EQ(table.complete_now(ok), c.left == 1);
      clock_.advance(10s);  // no alarm of the wait is left to fire
    }, std::chrono::seconds(60));
  }
}

// fail_all and the sweep end an exchange's wait as they end a channel's.
TEST_P(PendingRequestsTest, FailAllAndTheSweepEndAnExchangesWait) {
  run_scenario(GetParam(), [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    PendingRequests table(clock_);
    auto failed = table.enter("failed", 5s);
    auto w1 = start(ex, table.async_wait(failed, 5s, asio::use_awaitable));
    co_await until_idle(ex);
    co_await table.fail_all(std::string(reason::kConnectionLost));
    co_await until_done(w1);
    CO_ASSERT_TRUE(w1->value && w1->value->ok());
    EXPECT_EQ((*w1->value)->error, std::string(reason::kConnectionLost));
    EXPECT_TRUE((*w1->value)->reply_flag);

    auto swept = table.enter("swept", 1500ms);
    auto w2 = start(ex, table.async_wait(swept, 5s, asio::use_awaitable));
    co_await until_idle(ex);
    clock_.advance(1500ms);  // the sweep's limit, not yet the wait's
    co_await table.remove_expired();
    co_await until_done(w2);
    CO_ASSERT_TRUE(w2->value && !w2->value->ok());
    EXPECT_EQ(w2->value->error(), WaitError::closed);
    EXPECT_EQ(co_await table.size(), 0u);
  });
}

// Ids of every length find their own entry: short ones are kept inside the key, long ones not.
TEST_P(PendingRequestsTest, IdsOfAnyLengthFindTheirOwnEntry) {
  run_scenario(GetParam(), [&](asio::any_io_executor) -> asio::awaitable<void> {
    PendingRequests table(clock_);
    const std::vector<std::string> ids = {"", "x", std::string(36, 'a'), std::string(40, 'a'), std::string(41, 'a'),
                                          std::string(300, 'a'), std::string(40, 'a') + "b"};
    std::vector<std::shared_ptr<PendingRequests::Answer>> answers;
    for (const std::string& id : ids) answers.push_back(table.enter(id, 5s));
    EXPECT_EQ(co_await table.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(answers[i]->key(), ids[i]);
      const std::vector<std::uint8_t> data{static_cast<std::uint8_t>(i)};
      EXPECT_TRUE(table.complete_now(ResponsePayload::succeeded(ids[i], data)));
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto got = co_await table.async_wait(answers[i], 5s, asio::use_awaitable);
      CO_ASSERT_TRUE(got.ok());
      EXPECT_EQ(got->request_id, ids[i]);
      EXPECT_EQ(got->data, std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)});
    }
    // A long id is removed by its text, and a fail_all answers it under its own.
    auto removed = table.enter(ids[5], 5s);
    table.remove_now(ids[5]);
    EXPECT_EQ(co_await table.size(), 0u);
    auto failed = table.enter(ids[5], 5s);
    co_await table.fail_all(std::string(reason::kConnectionLost));
    auto got = co_await table.async_wait(failed, 5s, asio::use_awaitable);
    CO_ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->request_id, ids[5]);
    EXPECT_EQ(got->error, std::string(reason::kConnectionLost));
  });
}

INSTANTIATE_TEST_SUITE_P(Threads, PendingRequestsTest, kThreadCounts);

}  // namespace
}  // namespace drovelith::ipc
