/*
 * Checks a broadcast channel in which every subscribed receiver reads the same messages at its own
 * pace from a limited number of kept ones. A receiver that falls too far behind first gets a
 * lagged error with the number of messages it missed, then continues with the oldest still kept.
 * Results are turned into Got values so that whole sequences can be compared at once. The
 * asynchronous tests drain the io_context after each step to let waiting receivers run.
 */
#include "drovelith/support/broadcast.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "tests/support/async_test_support.hpp"

namespace drovelith {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::drain;
using testing::spawn;
using Channel = Broadcast<int>;

// One receive's outcome in a comparable form: a message, or the error with its count.
struct Got {
  // A set value means a message. The error field then holds `aborted` as a mere filler, which
  // msg() sets the same way each time because the comparison covers all three fields.
  std::optional<int> value;
  WaitError error = WaitError::aborted;
  std::uint64_t missed = 0;
  bool operator==(const Got&) const = default;
};
Got msg(int v) { return {v, WaitError::aborted, 0}; }
Got err(WaitError e, std::uint64_t missed = 0) { return {std::nullopt, e, missed}; }
Got got(const Channel::ReceiveResult& r) {
  if (r.ok()) return msg(r.value());
  return err(r.error().error, r.error().missed);
}

// GoogleTest finds this by argument-dependent lookup and uses it to print failed comparisons, so
// it has to stay in the namespace of Got.
void PrintTo(const Got& g, std::ostream* os) {
  if (g.value) {
    *os << "msg " << *g.value;
  } else {
    *os << wait_error_text(g.error) << " " << g.missed;
  }
}

// Reads without waiting. would_block ends the loop and is not recorded, closed is recorded and
// ends it, and lagged is recorded and reading goes on, since messages follow it.
std::vector<Got> drain_receiver(Channel::Receiver& rx) {
  std::vector<Got> out;
  for (;;) {
    auto r = rx.try_receive();
    if (!r.ok() && r.error().error == WaitError::would_block) return out;
    out.push_back(got(r));
    if (!r.ok() && r.error().error == WaitError::closed) return out;
  }
}

TEST(Broadcast, ANewSubscriberSeesOnlyLaterMessages) {
  auto tx = Channel::create(8);
  EXPECT_EQ(tx.send(1), 0u);  // nobody listens: nothing is kept
  auto early = tx.subscribe();
  // send returns the number of current receivers, which is why it goes from 0 to 1 to 2 here.
  EXPECT_EQ(tx.send(2), 1u);
  auto late = tx.subscribe();
  EXPECT_EQ(tx.send(3), 2u);
  EXPECT_EQ(drain_receiver(early), (std::vector<Got>{msg(2), msg(3)}));
  EXPECT_EQ(drain_receiver(late), (std::vector<Got>{msg(3)}));
}

TEST(Broadcast, ASlowReceiverLearnsHowManyItMissedAndResumesAtTheOldestKept) {
  auto tx = Channel::create(4);
  auto slow = tx.subscribe();
  auto fast = tx.subscribe();
  for (int i = 0; i < 10; ++i) {
    tx.send(i);
    ASSERT_EQ(fast.try_receive().value(), i);
  }
  // Messages 0..5 were overwritten before `slow` read them; 6..9 are still kept.
  EXPECT_EQ(drain_receiver(slow),
            (std::vector<Got>{err(WaitError::lagged, 6), msg(6), msg(7), msg(8), msg(9)}));

  // Lag again after catching up, then closing once the sender is gone.
  for (int i = 10; i < 15; ++i) tx.send(i);
  { auto gone = std::move(tx); }
  EXPECT_EQ(drain_receiver(slow),
            (std::vector<Got>{err(WaitError::lagged, 1), msg(11), msg(12), msg(13), msg(14),
                              err(WaitError::closed)}));
}

asio::awaitable<std::vector<Got>> receive_until_closed(Channel::Receiver& rx) {
  std::vector<Got> out;
  for (;;) {
    auto r = co_await rx.async_receive();
    out.push_back(got(r));
    if (!r.ok() && r.error().error == WaitError::closed) co_return out;
  }
}

TEST(Broadcast, WaitingReceiversWakeForEachMessageAndCloseAfterTheLastSender) {
  asio::io_context ctx;
  auto tx = Channel::create(4);
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  auto got_a = spawn(ctx, receive_until_closed(a));
  auto got_b = spawn(ctx, receive_until_closed(b));
  drain(ctx);
  EXPECT_EQ(tx.waiter_count(), 2u);

  std::optional<Channel::Sender> second(tx);
  tx.send(1);
  // Draining between the sends puts both receivers back to waiting, so the second message has to
  // wake them again.
  drain(ctx);
  second->send(2);
  drain(ctx);
  { auto gone = std::move(tx); }
  drain(ctx);
  EXPECT_FALSE(got_a->done);  // `second` still sends

  second.reset();
  drain(ctx);
  ASSERT_TRUE(got_a->done);
  ASSERT_TRUE(got_b->done);
  const std::vector<Got> expected{msg(1), msg(2), err(WaitError::closed)};
  EXPECT_EQ(*got_a->value, expected);
  EXPECT_EQ(*got_b->value, expected);
}

TEST(Broadcast, AMessageIsFreedOnceEveryReceiverHasReadOrLeft) {
  auto tx = Broadcast<std::shared_ptr<int>>::create(4);
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  auto payload = std::make_shared<int>(5);
  tx.send(payload);
  // One reference here and one in the channel: a message is stored once, not once per receiver.
  EXPECT_EQ(payload.use_count(), 2);
  {
    auto copy = a.try_receive();
    // The third reference is the result handed to `a`; it goes with `copy` at the end of the
    // block.
    EXPECT_EQ(payload.use_count(), 3);
  }
  EXPECT_EQ(payload.use_count(), 2);  // b has not read it yet
  { auto leaving = std::move(b); }
  // `b` left without reading, and that alone released the message it still had to read.
  EXPECT_EQ(payload.use_count(), 1);
}

TEST(Broadcast, TimedReceiveGivesUpWithoutLosingLaterMessages) {
  asio::io_context ctx;
  ManualSteadyClock clock;
  auto tx = Channel::create(4, clock);
  auto rx = tx.subscribe();
  auto timed = spawn(ctx, rx.async_receive_for(1s));
  drain(ctx);
  clock.advance(1s);
  drain(ctx);
  ASSERT_TRUE(timed->done);
  EXPECT_EQ(timed->value->error().error, WaitError::timed_out);
  EXPECT_EQ(tx.waiter_count(), 0u);
  // The timeout did not end the subscription, so this message is kept for rx although nothing is
  // waiting.
  tx.send(9);
  EXPECT_EQ(rx.try_receive().value(), 9);
}

}  // namespace
}  // namespace drovelith
