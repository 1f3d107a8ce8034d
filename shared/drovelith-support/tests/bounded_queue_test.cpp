/*
 * Checks how a bounded queue with copyable senders passes items to its receiver, when a send or
 * receive has to wait, and which error ends the wait. Coroutines are spawned on an io_context, and
 * the tests alternate one step with a drain, then look at the outcome's done flag and value. In
 * these tests would_block means the queue is open but cannot serve the call now, while closed
 * means no more will come. The later tests add a taker, an object that may consume an item inside
 * the sender's own call while a receive is waiting.
 */
#include "drovelith/support/bounded_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/async_test_support.hpp"

namespace drovelith {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::drain;
using testing::spawn;
using Queue = BoundedQueue<std::string>;

// Receives until the queue reports an error; returns the items and that error.
asio::awaitable<std::pair<std::vector<std::string>, WaitError>> receive_all(Queue::Receiver& rx) {
  // The receiver is held by reference, so it has to outlive the coroutine. The loop leaves on an
  // error alone: while the queue stays open and empty the coroutine is suspended, which is why
  // tests can read done == false as "not closed yet".
  std::vector<std::string> got;
  for (;;) {
    auto r = co_await rx.async_receive();
    if (!r.ok()) co_return std::pair{got, r.error()};
    got.push_back(std::move(r).value());
  }
}

TEST(BoundedQueue, CloseKeepsQueuedItemsUntilTheyAreReceived) {
  asio::io_context ctx;
  auto [tx, rx] = Queue::create(4);
  ASSERT_TRUE(tx.try_send("a").ok());
  ASSERT_TRUE(tx.try_send("b").ok());
  ASSERT_TRUE(tx.try_send("c").ok());
  // Three of the four slots are in use, so the refusal of "d" below cannot come from a full queue;
  // it has to come from the close.
  rx.close();

  // Closed to senders at once; the item comes back.
  auto refused = tx.try_send("d");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().error, WaitError::closed);
  // A failed send hands the item back inside the error, so the caller still owns it and can use it
  // elsewhere.
  EXPECT_EQ(refused.error().value, "d");
  EXPECT_TRUE(tx.is_closed());

  auto all = spawn(ctx, receive_all(rx));
  drain(ctx);
  ASSERT_TRUE(all->done);
  EXPECT_EQ(all->value->first, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(all->value->second, WaitError::closed);
}

TEST(BoundedQueue, ClosedOnlyAfterTheLastSenderIsGoneAndTheQueueIsDrained) {
  asio::io_context ctx;
  auto [tx, rx] = Queue::create(4);
  // The optional lets the test destroy this sender at a chosen moment with reset(), while the
  // variable itself stays in scope.
  std::optional<Queue::Sender> copy(tx);
  ASSERT_TRUE(copy->try_send("x").ok());
  {
    // The moved-to handle dies at the closing brace and leaves `copy` as the one live sender. The
    // emptied tx lives on to the end of the test, so if it still counted as a sender the queue
    // would never report closed below.
    Queue::Sender dropped = std::move(tx);  // moving does not add a sender
  }
  auto all = spawn(ctx, receive_all(rx));
  drain(ctx);
  // One sender is left: "x" arrived and the receive waits for more.
  EXPECT_FALSE(all->done);
  EXPECT_EQ(rx.waiter_count(), 1u);
  ASSERT_TRUE(copy->try_send("y").ok());
  drain(ctx);
  EXPECT_FALSE(all->done);

  copy.reset();
  drain(ctx);
  ASSERT_TRUE(all->done);
  EXPECT_EQ(all->value->first, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(all->value->second, WaitError::closed);
}

// Handles copied and dropped on several threads at once: the waiting receive stays open while
// any is left and is closed once the last one goes.
TEST(BoundedQueue, SendersCopiedAndDroppedOnManyThreadsCloseTheQueueOnlyAtTheLast) {
  asio::io_context ctx;
  auto [tx, rx] = Queue::create(4);
  auto all = spawn(ctx, receive_all(rx));
  drain(ctx);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // tx is a structured binding, so it is captured through an initialiser, which also works on
    // compilers that refuse to capture such a name directly.
    threads.emplace_back([&tx = tx] {
      // Each pass adds two senders and drops both, 4 * 2000 * 2 = 16000 in all. The original tx
      // keeps the count above zero throughout, so a lost update would show as an early close, or
      // as a queue that never closes.
      for (int i = 0; i < 2000; ++i) {
        Queue::Sender copy(tx);
        Queue::Sender again(copy);
      }
    });
  }
  for (auto& t : threads) t.join();
  drain(ctx);
  EXPECT_FALSE(all->done) << "the first handle is still there";
  { Queue::Sender last = std::move(tx); }
  drain(ctx);
  ASSERT_TRUE(all->done);
  EXPECT_TRUE(all->value->first.empty());
  EXPECT_EQ(all->value->second, WaitError::closed);
}

TEST(BoundedQueue, ItemsOutliveTheirSenders) {
  auto [tx, rx] = Queue::create(2);
  ASSERT_TRUE(tx.try_send("kept").ok());
  { auto gone = std::move(tx); }
  auto first = rx.try_receive();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value(), "kept");
  // Empty with no sender left gives closed; with a sender still alive the same call would give
  // would_block.
  EXPECT_EQ(rx.try_receive().error(), WaitError::closed);
}

// Holds its own sender by value, so the queue stays open for as long as this coroutine exists.
// `sent` belongs to the caller and grows after a send completes, so its length tells how far the
// coroutine got before it had to wait.
asio::awaitable<void> send_all(Queue::Sender tx, std::vector<std::string> items, std::vector<std::string>& sent) {
  for (auto& item : items) {
    // Copied first because the send moves the item out.
    const std::string copy = item;
    auto r = co_await tx.async_send(std::move(item));
    // EXPECT and not ASSERT: a fatal assertion contains a plain return, which a coroutine does not
    // allow.
    EXPECT_TRUE(r.ok());
    sent.push_back(copy);
  }
}

TEST(BoundedQueue, SendWaitsForRoomAndBlockedSendersKeepTheirOrder) {
  asio::io_context ctx;
  auto [tx, rx] = Queue::create(2);
  std::vector<std::string> sent_a, sent_b;
  spawn(ctx, send_all(tx, {"a1", "a2", "a3"}, sent_a));
  drain(ctx);
  spawn(ctx, send_all(tx, {"b1"}, sent_b));
  drain(ctx);
  // a1 and a2 fill the queue; a3 and b1 wait, in that order.
  EXPECT_EQ(sent_a, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_TRUE(sent_b.empty());
  EXPECT_EQ(rx.size(), 2u);
  EXPECT_EQ(rx.waiter_count(), 2u);
  // try_send does not join the line of waiting senders; it fails at once.
  EXPECT_EQ(tx.try_send("late").error().error, WaitError::would_block);

  // Taking "a1" frees one slot, which goes to "a3", the sender that waited longest. The queue then
  // holds a2 and a3 and is full again, so "b1" has to wait until "a2" is taken.
  EXPECT_EQ(rx.try_receive().value(), "a1");
  drain(ctx);
  EXPECT_EQ(sent_a.size(), 3u);
  EXPECT_TRUE(sent_b.empty());
  EXPECT_EQ(rx.try_receive().value(), "a2");
  drain(ctx);
  EXPECT_EQ(sent_b.size(), 1u);
  EXPECT_EQ(rx.try_receive().value(), "a3");
  EXPECT_EQ(rx.try_receive().value(), "b1");
  EXPECT_EQ(rx.try_receive().error(), WaitError::would_block);
}

asio::awaitable<Queue::SendResult> send_one(Queue::Sender tx, std::string item) {
  co_return co_await tx.async_send(std::move(item));
}

TEST(BoundedQueue, DroppingTheReceiverFailsWaitingSendersWithTheirItems) {
  asio::io_context ctx;
  auto [tx, rx] = Queue::create(1);
  ASSERT_TRUE(tx.try_send("queued").ok());
  auto blocked = spawn(ctx, send_one(tx, "blocked"));
  drain(ctx);
  EXPECT_FALSE(blocked->done);
  { auto gone = std::move(rx); }
  // The receiver died at the brace above; the drain lets the suspended send resume and finish with
  // its error.
  drain(ctx);
  ASSERT_TRUE(blocked->done);
  ASSERT_FALSE(blocked->value->ok());
  EXPECT_EQ(blocked->value->error().error, WaitError::closed);
  EXPECT_EQ(blocked->value->error().value, "blocked");
  EXPECT_TRUE(tx.is_closed());
}

TEST(BoundedQueue, TimedReceiveGivesUpAndLeavesLaterItemsQueued) {
  asio::io_context ctx;
  // Time moves only through advance(), so the limit is reached without sleeping. Declared before
  // the handles, the clock is also destroyed after them.
  ManualSteadyClock clock;
  auto [tx, rx] = Queue::create(2, clock);
  auto timed = spawn(ctx, rx.async_receive_for(100ms));
  drain(ctx);
  // Exactly the limit is enough: the deadline counts as passed at 100 ms, not after it.
  clock.advance(100ms);
  drain(ctx);
  ASSERT_TRUE(timed->done);
  EXPECT_EQ(timed->value->error(), WaitError::timed_out);
  // The expired receive has left the list of waiters, so the next item is queued and not handed to
  // a call that has already returned.
  EXPECT_EQ(rx.waiter_count(), 0u);

  ASSERT_TRUE(tx.try_send("after").ok());
  // A limit of zero still delivers an item that is already queued.
  auto next = spawn(ctx, rx.async_receive_for(0ms));
  drain(ctx);
  EXPECT_EQ(next->value->value(), "after");
}

// unique_ptr cannot be copied, so this compiles only if items are moved on every path used here,
// including the way back to the caller when the queue is full.
TEST(BoundedQueue, MoveOnlyItems) {
  asio::io_context ctx;
  auto [tx, rx] = BoundedQueue<std::unique_ptr<int>>::create(1);
  ASSERT_TRUE(tx.try_send(std::make_unique<int>(7)).ok());
  auto full = tx.try_send(std::make_unique<int>(8));
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(*full.error().value, 8);
  auto got = spawn(ctx, rx.async_receive());
  drain(ctx);
  EXPECT_EQ(*got->value->value(), 7);
}

// A taker that takes the items it is told to and records every offer.
class RecordingTaker final : public Queue::Taker {
 public:
  explicit RecordingTaker(std::vector<std::string> accepted) : accepted_(std::move(accepted)) {}
  // Returning true means the item was consumed here, so it is moved out. On false it must be left
  // intact, since the queue still has to deliver it; that is why the offer is recorded as a copy.
  bool take(std::string& item) override {
    offered.push_back(item);
    if (std::find(accepted_.begin(), accepted_.end(), item) == accepted_.end()) return false;
    taken.push_back(std::move(item));
    return true;
  }
  std::vector<std::string> offered;
  std::vector<std::string> taken;

 private:
  std::vector<std::string> accepted_;
};

TEST(BoundedQueue, TakerIsOfferedOnlyAtOnceSendsWhileAReceiveWaits) {
  struct Case {
    const char* name;
    bool receive_waits;
    Handoff handoff;
    bool offered;
  };
  const Case cases[] = {
      {"waiting, at once", true, Handoff::at_once, true},
      {"waiting, queued", true, Handoff::queued, false},
      {"nobody waiting, at once", false, Handoff::at_once, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    auto [tx, rx] = Queue::create(4);
    auto taker = std::make_shared<RecordingTaker>(std::vector<std::string>{"x"});
    rx.set_taker(taker);
    // Stays null when the case starts no receive; the checks below use that to tell the last two
    // cases apart.
    std::shared_ptr<testing::Outcome<Queue::ReceiveResult>> waiting;
    if (c.receive_waits) {
      waiting = spawn(ctx, rx.async_receive());
      drain(ctx);
    }
    ASSERT_TRUE(tx.try_send("x", c.handoff).ok());
    drain(ctx);
    EXPECT_EQ(taker->offered.size(), c.offered ? 1u : 0u);
    if (c.offered) {
      // Taken there: the receive goes on waiting, and the queue stays empty.
      EXPECT_FALSE(waiting->done);
      EXPECT_EQ(rx.size(), 0u);
      EXPECT_EQ(rx.waiter_count(), 1u);
    } else if (waiting) {
      ASSERT_TRUE(waiting->done);
      EXPECT_EQ(waiting->value->value(), "x");
    } else {
      EXPECT_EQ(rx.size(), 1u);
    }
    // In the first case the receive is still waiting. Closing and draining lets it finish before
    // the receiver it uses goes out of scope.
    rx.set_taker(nullptr);
    rx.close();
    drain(ctx);
  }
}

TEST(BoundedQueue, ItemsTheTakerRefusesReachTheReceiveInOrder) {
  asio::io_context ctx;
  auto [tx, rx] = Queue::create(4);
  // "c" is on the accepted list on purpose: if it were wrongly offered it would turn up in `taken`
  // and never reach the second receive.
  auto taker = std::make_shared<RecordingTaker>(std::vector<std::string>{"a", "c"});
  rx.set_taker(taker);
  auto first = spawn(ctx, rx.async_receive());
  drain(ctx);
  ASSERT_TRUE(tx.try_send("a", Handoff::at_once).ok());
  ASSERT_TRUE(tx.try_send("b", Handoff::at_once).ok());  // refused: handed to the receive
  // The receive holds "b" until it runs: "c" is not offered, it is queued behind.
  ASSERT_TRUE(tx.try_send("c", Handoff::at_once).ok());
  drain(ctx);
  ASSERT_TRUE(first->done);
  EXPECT_EQ(first->value->value(), "b");
  EXPECT_EQ(taker->taken, (std::vector<std::string>{"a"}));
  EXPECT_EQ(taker->offered, (std::vector<std::string>{"a", "b"}));
  auto second = spawn(ctx, rx.async_receive());
  drain(ctx);
  EXPECT_EQ(second->value->value(), "c");

  // Without a taker every item goes to the receive.
  rx.set_taker(nullptr);
  auto third = spawn(ctx, rx.async_receive());
  drain(ctx);
  // The former taker would have accepted "a", so its arrival at the receive, with the offer count
  // still at 2, shows that the taker is out of the path.
  ASSERT_TRUE(tx.try_send("a", Handoff::at_once).ok());
  drain(ctx);
  EXPECT_EQ(third->value->value(), "a");
  EXPECT_EQ(taker->offered.size(), 2u);
}

// A send made from inside the taker's call (another sender, as a second thread would) goes to
// the waiting receive the usual way and is not offered again.
TEST(BoundedQueue, SendDuringTheTakersCallGoesToTheReceive) {
  asio::io_context ctx;
  auto [tx, rx] = Queue::create(4);
  class NestedTaker final : public Queue::Taker {
   public:
    explicit NestedTaker(Queue::Sender other) : other_(std::move(other)) {}
    bool take(std::string& item) override {
      ++offers;
      // This send has to return while the outer one is still inside take(); a queue that held a
      // non-recursive lock across the offer would hang here.
      nested = other_.try_send("nested", Handoff::at_once).ok();
      (void)item;
      return true;
    }
    int offers = 0;
    bool nested = false;

   private:
    Queue::Sender other_;
  };
  auto taker = std::make_shared<NestedTaker>(tx);
  rx.set_taker(taker);
  auto waiting = spawn(ctx, rx.async_receive());
  drain(ctx);
  ASSERT_TRUE(tx.try_send("outer", Handoff::at_once).ok());
  drain(ctx);
  EXPECT_EQ(taker->offers, 1);
  EXPECT_TRUE(taker->nested);
  ASSERT_TRUE(waiting->done);
  // take() returned true for "outer", so that item is gone and the receive is completed by the
  // nested one.
  EXPECT_EQ(waiting->value->value(), "nested");
  rx.set_taker(nullptr);  // the taker holds a sender: the cycle ends here
}

TEST(BoundedQueue, TakerDoesNotStopTheWaitsTimeLimit) {
  asio::io_context ctx;
  ManualSteadyClock clock;
  auto [tx, rx] = Queue::create(2, clock);
  auto taker = std::make_shared<RecordingTaker>(std::vector<std::string>{"x"});
  rx.set_taker(taker);
  auto timed = spawn(ctx, rx.async_receive_for(100ms));
  drain(ctx);
  // The item is consumed at time zero and neither completes the receive nor restarts its limit, so
  // 100 ms from the start still ends it.
  ASSERT_TRUE(tx.try_send("x", Handoff::at_once).ok());
  clock.advance(100ms);
  drain(ctx);
  ASSERT_TRUE(timed->done);
  EXPECT_EQ(timed->value->error(), WaitError::timed_out);
  EXPECT_EQ(taker->taken, (std::vector<std::string>{"x"}));
  // A closed queue refuses before any offer.
  rx.close();
  EXPECT_EQ(tx.try_send("x", Handoff::at_once).error().error, WaitError::closed);
  EXPECT_EQ(taker->offered.size(), 1u);
}

}  // namespace
}  // namespace drovelith
