#include "drovelith/support/async_mutex.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <vector>

#include "tests/support/async_test_support.hpp"

namespace drovelith {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::drain;
using testing::spawn;

// Coroutines take what they use as parameters: a lambda's captures would die with the
// temporary closure while the coroutine is suspended.
asio::awaitable<void> lock_and_record(AsyncMutex& m, std::vector<int>& order, int id) {
  auto g = co_await m.async_lock();
  EXPECT_TRUE(g.ok());
  order.push_back(id);
  // Held across awaits: nobody else gets in meanwhile.
  co_await testing::yield();
  co_await testing::yield();
  order.push_back(id);
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrderAndNewcomersCannotBarge) {
  asio::io_context ctx;
  AsyncMutex m;
  auto first = m.try_lock();
  ASSERT_TRUE(first.ok());

  std::vector<int> order;
  for (int i = 0; i < 5; ++i) {
    spawn(ctx, lock_and_record(m, order, i));
    drain(ctx);  // each waiter queues before the next one is spawned
  }
  EXPECT_EQ(m.waiter_count(), 5u);

  first.value().unlock();
  // The lock went straight to the oldest waiter: a newcomer finds it taken.
  EXPECT_TRUE(m.is_locked());
  EXPECT_FALSE(m.try_lock().ok());

  drain(ctx);
  EXPECT_EQ(order, (std::vector<int>{0, 0, 1, 1, 2, 2, 3, 3, 4, 4}));
  EXPECT_FALSE(m.is_locked());
  EXPECT_EQ(m.waiter_count(), 0u);
  EXPECT_TRUE(m.try_lock().ok());
}

TEST(AsyncMutex, LockForExpiresThenALaterLockSucceeds) {
  asio::io_context ctx;
  ManualSteadyClock clock;
  AsyncMutex m(clock);
  auto held = m.try_lock();
  ASSERT_TRUE(held.ok());

  auto timed = spawn(ctx, m.async_lock_for(5s));
  drain(ctx);
  EXPECT_EQ(m.waiter_count(), 1u);
  EXPECT_EQ(clock.pending_alarms(), 1u);

  clock.advance(4999ms);
  drain(ctx);
  EXPECT_FALSE(timed->done);

  clock.advance(1ms);
  drain(ctx);
  ASSERT_TRUE(timed->done);
  ASSERT_FALSE(timed->value->ok());
  EXPECT_EQ(timed->value->error(), WaitError::timed_out);
  EXPECT_EQ(m.waiter_count(), 0u);

  // The expired waiter left no trace: unlocking frees the lock, and the next lock gets it.
  held.value().unlock();
  EXPECT_FALSE(m.is_locked());
  auto later = spawn(ctx, m.async_lock());
  drain(ctx);
  ASSERT_TRUE(later->done);
  EXPECT_TRUE(later->value->ok());
}

TEST(AsyncMutex, AnUnlockJustAfterTheDeadlineStillHandsTheLockOver) {
  asio::io_context ctx;
  ManualSteadyClock clock;
  AsyncMutex m(clock);
  auto held = m.try_lock();
  auto timed = spawn(ctx, m.async_lock_for(5s));
  drain(ctx);
  // The alarm is due, but its callback has not run when the holder unlocks: whichever reaches
  // the mutex first decides, and here that is the unlock.
  clock.advance(5s);
  held.value().unlock();
  drain(ctx);
  ASSERT_TRUE(timed->done);
  ASSERT_TRUE(timed->value->ok());
  EXPECT_TRUE(m.is_locked());
  EXPECT_EQ(m.waiter_count(), 0u);
  timed->value->value().unlock();
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, LockForGrantedInTimeStopsItsAlarm) {
  asio::io_context ctx;
  ManualSteadyClock clock;
  AsyncMutex m(clock);
  auto held = m.try_lock();
  auto timed = spawn(ctx, m.async_lock_for(5s));
  drain(ctx);
  held.value().unlock();
  drain(ctx);
  ASSERT_TRUE(timed->done);
  EXPECT_TRUE(timed->value->ok());
  EXPECT_EQ(clock.pending_alarms(), 0u);

  // A late expiry changes nothing: the guard still owns the lock.
  clock.advance(10s);
  drain(ctx);
  EXPECT_TRUE(timed->value->value().owns_lock());
  EXPECT_TRUE(m.is_locked());
}

TEST(AsyncMutex, ZeroTimeoutTakesAFreeLockAndFailsOnAHeldOne) {
  asio::io_context ctx;
  ManualSteadyClock clock;
  AsyncMutex m(clock);
  auto free_lock = spawn(ctx, m.async_lock_for(0ms));
  drain(ctx);
  ASSERT_TRUE(free_lock->done);
  EXPECT_TRUE(free_lock->value->ok());

  auto busy = spawn(ctx, m.async_lock_for(0ms));
  drain(ctx);
  ASSERT_TRUE(busy->done);
  EXPECT_EQ(busy->value->error(), WaitError::timed_out);
  EXPECT_EQ(m.waiter_count(), 0u);
}

TEST(AsyncMutex, RealClockTimeoutIsBounded) {
  asio::io_context ctx;
  AsyncMutex m;
  auto held = m.try_lock();
  const auto start = std::chrono::steady_clock::now();
  auto timed = spawn(ctx, m.async_lock_for(20ms));
  ctx.run();
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(timed->done);
  EXPECT_EQ(timed->value->error(), WaitError::timed_out);
  EXPECT_GE(waited, 20ms);
}

TEST(AsyncMutex, GuardsMoveAndUnlockOnce) {
  AsyncMutex m;
  AsyncMutex::Guard g = std::move(m.try_lock()).value();
  EXPECT_TRUE(g.owns_lock());
  AsyncMutex::Guard moved = std::move(g);
  EXPECT_FALSE(g.owns_lock());  // NOLINT(bugprone-use-after-move): a moved-from guard owns nothing
  EXPECT_TRUE(moved.owns_lock());
  EXPECT_EQ(m.try_lock().error(), WaitError::would_block);
  moved.unlock();
  moved.unlock();
  EXPECT_FALSE(m.is_locked());

  // Assigning over an owning guard releases what it held.
  AsyncMutex other;
  AsyncMutex::Guard a = std::move(m.try_lock()).value();
  a = std::move(other.try_lock()).value();
  EXPECT_FALSE(m.is_locked());
  EXPECT_TRUE(other.is_locked());
}

TEST(AsyncMutex, GuardOutlivesTheMutexObject) {
  asio::io_context ctx;
  std::shared_ptr<testing::Outcome<AsyncMutex::LockResult>> waiter;
  AsyncMutex::Guard g;
  {
    AsyncMutex m;
    g = std::move(m.try_lock()).value();
    waiter = spawn(ctx, m.async_lock());
    drain(ctx);
  }
  g.unlock();
  drain(ctx);
  ASSERT_TRUE(waiter->done);
  EXPECT_TRUE(waiter->value->ok());
}

}  // namespace
}  // namespace drovelith
