// Many coroutines on one io_context run by four threads, hammering each primitive with a mix of
// plain, timed, cancelled and try_ operations. Counts and invariants are checked at the end; a
// lost wake-up shows up as the watchdog stopping the context. Meant to run under TSan as well.

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "tests/support/async_test_support.hpp"
#include "drovelith/support/async_mutex.hpp"
#include "drovelith/support/bounded_queue.hpp"
#include "drovelith/support/broadcast.hpp"
#include "drovelith/support/cancellation_token.hpp"
#include "drovelith/support/oneshot.hpp"
#include "drovelith/support/rw_lock.hpp"

namespace drovelith {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::spawn;
using testing::yield;

constexpr int kThreads = 4;

struct MutexShared {
  AsyncMutex m;
  long counter = 0;  // guarded by m
  std::atomic<int> inside{0};
  std::atomic<long> acquired{0};
  std::atomic<long> gave_up{0};
};

asio::awaitable<void> mutex_worker(MutexShared& s, int id, int rounds) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < rounds; ++i) {
    AsyncMutex::LockResult r = Err{WaitError::aborted};
    switch ((id + i) % 4) {
      case 0:
        r = co_await s.m.async_lock();
        break;
      case 1:
        // Limits around the time the queue takes to move: expiry races unlock.
        r = co_await s.m.async_lock_for(std::chrono::microseconds(50 * (id % 16)));
        break;
      case 2: {
        // Cancelled by a timer that fires about as soon as the lock could come.
        asio::steady_timer timer(ex, 0us);
        auto v = co_await (s.m.async_lock() || timer.async_wait(asio::use_awaitable));
        if (v.index() == 0) r = std::move(std::get<0>(v));
        break;
      }
      default:
        r = s.m.try_lock();
        break;
    }
    if (!r.ok()) {
      ++s.gave_up;
      co_await yield();
      continue;
    }
    EXPECT_EQ(s.inside.fetch_add(1), 0);
    ++s.counter;
    co_await yield();  // held across an await
    s.inside.fetch_sub(1);
    ++s.acquired;
    r.value().unlock();
  }
}

TEST(AsyncStress, MutexKeepsExclusionAndLosesNoWakeUp) {
  asio::io_context ctx(kThreads);
  MutexShared s;
  constexpr int kWorkers = 48, kRounds = 150;
  // Each worker on its own strand: `||` cancels the losing branch from the thread where the
  // winner completed, and Asio requires that to be serialized with the loser's own completion.
  // The strands still run in parallel, so the mutex sees all four threads.
  for (int w = 0; w < kWorkers; ++w) spawn(asio::make_strand(ctx), mutex_worker(s, w, kRounds));
  ASSERT_TRUE(testing::run_threads(ctx, kThreads));
  EXPECT_EQ(s.acquired + s.gave_up, long{kWorkers} * kRounds);
  EXPECT_EQ(s.counter, s.acquired);
  // Every plain lock succeeds; the others may or may not.
  EXPECT_GE(s.acquired, long{kWorkers} * kRounds / 4);
  EXPECT_FALSE(s.m.is_locked());
  EXPECT_EQ(s.m.waiter_count(), 0u);
}

struct RwShared {
  RwLock lock;
  long value = 0;  // written under the write lock, read under the read lock
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<long> reads{0};
};

asio::awaitable<void> rw_worker(RwShared& s, int id, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    if ((id + i) % 5 == 0) {
      auto g = co_await s.lock.async_write();
      EXPECT_TRUE(g.ok());
      EXPECT_EQ(s.writers.fetch_add(1), 0);
      EXPECT_EQ(s.readers.load(), 0);
      ++s.value;
      co_await yield();
      s.writers.fetch_sub(1);
    } else {
      auto g = co_await s.lock.async_read();
      EXPECT_TRUE(g.ok());
      s.readers.fetch_add(1);
      EXPECT_EQ(s.writers.load(), 0);
      EXPECT_GE(s.value, 0);
      co_await yield();
      s.readers.fetch_sub(1);
      ++s.reads;
    }
  }
}

TEST(AsyncStress, RwLockKeepsReadersAndWritersApart) {
  asio::io_context ctx(kThreads);
  RwShared s;
  constexpr int kWorkers = 40, kRounds = 100;
  for (int w = 0; w < kWorkers; ++w) spawn(ctx, rw_worker(s, w, kRounds));
  ASSERT_TRUE(testing::run_threads(ctx, kThreads));
  EXPECT_EQ(s.value + s.reads, long{kWorkers} * kRounds);
  EXPECT_EQ(s.lock.waiter_count(), 0u);
  EXPECT_TRUE(s.lock.try_write().ok());
}

struct Item {
  int producer;
  int seq;
};
using ItemQueue = BoundedQueue<Item>;

asio::awaitable<void> producer(ItemQueue::Sender tx, int id, int count) {
  for (int i = 0; i < count; ++i) {
    if (i % 3 == 0) {
      auto r = tx.try_send(Item{id, i});
      while (!r.ok()) {
        EXPECT_EQ(r.error().error, WaitError::would_block);
        co_await yield();
        r = tx.try_send(std::move(r.error().value));
      }
    } else {
      auto r = co_await tx.async_send(Item{id, i});
      EXPECT_TRUE(r.ok());
    }
  }
}

struct ConsumerTally {
  std::vector<int> next;  // per producer: the seq expected next
  long received = 0;
  long timeouts = 0;
  long aborted = 0;
  bool closed = false;
};

void tally(ConsumerTally& t, const Item& item) {
  EXPECT_EQ(item.seq, t.next[item.producer]);
  t.next[item.producer] = item.seq + 1;
  ++t.received;
}

// Receives until closed, alternating plain receives with very short timed ones.
asio::awaitable<void> timed_consumer(ItemQueue::Receiver& rx, ConsumerTally& t) {
  for (int i = 0;; ++i) {
    ItemQueue::ReceiveResult r = Err{WaitError::aborted};
    if (i % 2 == 0) {
      r = co_await rx.async_receive();
    } else {
      r = co_await rx.async_receive_for(20us);
    }
    if (r.ok()) {
      tally(t, r.value());
    } else if (r.error() == WaitError::timed_out) {
      ++t.timeouts;
    } else {
      EXPECT_EQ(r.error(), WaitError::closed);
      t.closed = true;
      co_return;
    }
  }
}

TEST(AsyncStress, QueueDeliversEveryItemInProducerOrderThenCloses) {
  asio::io_context ctx(kThreads);
  constexpr int kProducers = 6, kItems = 1500;
  auto [tx, rx] = ItemQueue::create(8);
  ConsumerTally t;
  t.next.assign(kProducers, 0);
  auto consumer = spawn(ctx, timed_consumer(rx, t));
  for (int p = 0; p < kProducers; ++p) spawn(ctx, producer(tx, p, kItems));
  { auto last_own_copy = std::move(tx); }  // only the producers' copies remain
  ASSERT_TRUE(testing::run_threads(ctx, kThreads));
  ASSERT_TRUE(consumer->done);
  EXPECT_TRUE(t.closed);
  EXPECT_EQ(t.received, long{kProducers} * kItems);
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(t.next[p], kItems);
  EXPECT_EQ(rx.waiter_count(), 0u);
}

// Receives until closed while a canceller on the same strand aborts its waits at random.
asio::awaitable<void> cancelled_consumer(ItemQueue::Receiver& rx, ConsumerTally& t, asio::cancellation_signal& sig,
                                         std::atomic<bool>& done) {
  for (;;) {
    auto r = co_await rx.async_receive(asio::bind_cancellation_slot(sig.slot(), asio::use_awaitable));
    if (r.ok()) {
      tally(t, r.value());
    } else if (r.error() == WaitError::aborted) {
      ++t.aborted;
    } else {
      EXPECT_EQ(r.error(), WaitError::closed);
      t.closed = true;
      done = true;
      co_return;
    }
  }
}

asio::awaitable<void> canceller(asio::cancellation_signal& sig, const std::atomic<bool>& done) {
  for (int i = 0; !done; ++i) {
    if (i % 3 == 0) sig.emit(asio::cancellation_type::terminal);
    co_await yield();
  }
}

TEST(AsyncStress, QueueLosesNoItemToCancelledReceives) {
  asio::io_context ctx(kThreads);
  constexpr int kProducers = 4, kItems = 1500;
  auto [tx, rx] = ItemQueue::create(4);
  ConsumerTally t;
  t.next.assign(kProducers, 0);
  asio::cancellation_signal sig;
  std::atomic<bool> done{false};
  // The consumer and its canceller share a strand: emitting must not race the consumer's own
  // start of the next receive.
  auto strand = asio::make_strand(ctx);
  spawn(strand, cancelled_consumer(rx, t, sig, done));
  spawn(strand, canceller(sig, done));
  for (int p = 0; p < kProducers; ++p) spawn(ctx, producer(tx, p, kItems));
  { auto last_own_copy = std::move(tx); }
  ASSERT_TRUE(testing::run_threads(ctx, kThreads));
  EXPECT_TRUE(t.closed);
  EXPECT_EQ(t.received, long{kProducers} * kItems);
  EXPECT_GT(t.aborted, 0);
  EXPECT_EQ(rx.waiter_count(), 0u);
}

struct BroadcastTally {
  long received = 0;
  std::uint64_t missed = 0;
  long timeouts = 0;
  int last = -1;
  bool closed = false;
};

asio::awaitable<void> broadcast_reader(Broadcast<int>::Receiver rx, BroadcastTally& t, bool timed) {
  for (int i = 0;; ++i) {
    Broadcast<int>::ReceiveResult r = Err{BroadcastError{WaitError::aborted}};
    if (timed && i % 2 == 1) {
      r = co_await rx.async_receive_for(20us);
    } else {
      r = co_await rx.async_receive();
    }
    if (r.ok()) {
      EXPECT_GT(r.value(), t.last);
      t.last = r.value();
      ++t.received;
      if (i % 7 == 0) co_await yield();  // fall behind now and then
      continue;
    }
    switch (r.error().error) {
      case WaitError::lagged:
        EXPECT_GT(r.error().missed, 0u);
        t.missed += r.error().missed;
        break;
      case WaitError::timed_out:
        ++t.timeouts;
        break;
      default:
        EXPECT_EQ(r.error().error, WaitError::closed);
        t.closed = true;
        co_return;
    }
  }
}

asio::awaitable<void> broadcaster(Broadcast<int>::Sender tx, int count) {
  for (int i = 0; i < count; ++i) {
    tx.send(i);
    if (i % 5 == 0) co_await yield();
  }
}

TEST(AsyncStress, BroadcastAccountsForEveryMessageAsReceivedOrMissed) {
  asio::io_context ctx(kThreads);
  constexpr int kMessages = 4000;
  auto tx = Broadcast<int>::create(16);
  std::vector<BroadcastTally> tallies(3);
  for (std::size_t r = 0; r < tallies.size(); ++r) spawn(ctx, broadcast_reader(tx.subscribe(), tallies[r], r == 2));
  spawn(ctx, broadcaster(std::move(tx), kMessages));
  ASSERT_TRUE(testing::run_threads(ctx, kThreads));
  for (const auto& t : tallies) {
    EXPECT_TRUE(t.closed);
    EXPECT_EQ(t.received + static_cast<long>(t.missed), kMessages);
    EXPECT_EQ(t.last, kMessages - 1);
  }
}

struct ShotSlot {
  std::optional<Oneshot<int>::Sender> tx;
  std::optional<Oneshot<int>::Receiver> rx;
  std::optional<int> got;  // written by its receiving coroutine only
  bool timed_out = false;
  bool send_ok = false;  // written by its sending coroutine only
};

asio::awaitable<void> shot_receiver(ShotSlot& s, std::chrono::microseconds limit) {
  auto r = co_await s.rx->async_receive_for(limit);
  if (r.ok()) {
    s.got = r.value();
  } else {
    EXPECT_EQ(r.error(), WaitError::timed_out);
    s.timed_out = true;
  }
}

asio::awaitable<void> shot_sender(ShotSlot& s, int value) {
  co_await yield();
  s.send_ok = s.tx->send(value).ok();
  s.tx.reset();
}

TEST(AsyncStress, OneshotValueRacingATimeoutIsNeverLost) {
  asio::io_context ctx(kThreads);
  constexpr int kPairs = 1500;
  std::vector<ShotSlot> slots(kPairs);
  for (int i = 0; i < kPairs; ++i) {
    auto [tx, rx] = Oneshot<int>::create();
    slots[i].tx.emplace(std::move(tx));
    slots[i].rx.emplace(std::move(rx));
  }
  for (int i = 0; i < kPairs; ++i) {
    spawn(ctx, shot_receiver(slots[i], std::chrono::microseconds(i % 40)));
    spawn(ctx, shot_sender(slots[i], i));
  }
  ASSERT_TRUE(testing::run_threads(ctx, kThreads));
  int in_time = 0;
  for (int i = 0; i < kPairs; ++i) {
    auto& s = slots[i];
    EXPECT_TRUE(s.send_ok);
    if (s.got) {
      EXPECT_EQ(*s.got, i);
      ++in_time;
    } else {
      ASSERT_TRUE(s.timed_out);
      EXPECT_EQ(s.rx->try_receive().value(), i);  // it came later and waited
    }
  }
  EXPECT_GT(in_time, 0);
}

asio::awaitable<bool> token_waiter(CancellationToken parent) {
  co_await yield();
  auto r = co_await parent.child().async_wait();
  co_return r.ok();
}

asio::awaitable<void> token_canceller(CancellationToken token) {
  for (int i = 0; i < 20; ++i) co_await yield();
  token.cancel();
}

TEST(AsyncStress, TokenWakesEveryWaiterIncludingChildrenMadeConcurrently) {
  asio::io_context ctx(kThreads);
  CancellationToken root;
  std::vector<std::shared_ptr<testing::Outcome<bool>>> waits;
  for (int i = 0; i < 200; ++i) {
    waits.push_back(spawn(ctx, token_waiter(root)));
    if (i == 100) spawn(ctx, token_canceller(root));
  }
  ASSERT_TRUE(testing::run_threads(ctx, kThreads));
  for (auto& w : waits) {
    ASSERT_TRUE(w->done);
    EXPECT_TRUE(*w->value);
  }
}

}  // namespace
}  // namespace drovelith
