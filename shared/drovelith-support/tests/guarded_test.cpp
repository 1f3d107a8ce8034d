#include "drovelith/support/guarded.hpp"

#include <gtest/gtest.h>

#include <boost/asio/cancellation_signal.hpp>

#include <chrono>
#include <string>
#include <type_traits>
#include <vector>

#include "tests/support/async_test_support.hpp"

namespace drovelith {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::drain;
using testing::spawn;

// Appends `id` to the guarded list twice with a suspension in between: a second holder getting in
// meanwhile would show as interleaved ids.
asio::awaitable<void> append_twice(Guarded<std::vector<int>>& list, int id) {
  auto guard = co_await list.async_lock();
  EXPECT_TRUE(guard.ok());
  if (!guard) co_return;
  (*guard)->push_back(id);
  co_await testing::yield();
  (**guard).push_back(id);
}

asio::awaitable<void> add_many(Guarded<long>& counter, int times) {
  for (int i = 0; i < times; ++i) {
    auto guard = co_await counter.async_lock();
    if (!guard) co_return;
    ++**guard;
  }
}

TEST(Guarded, HoldersTakeTurnsInArrivalOrderAndSeeEachOthersChanges) {
  asio::io_context ctx;
  Guarded<std::vector<int>> list(system_steady_clock(), std::vector<int>{7});
  auto first = list.try_lock();
  ASSERT_TRUE(first.ok());
  for (int id = 1; id <= 3; ++id) {
    spawn(ctx, append_twice(list, id));
    drain(ctx);
  }
  EXPECT_EQ(list.waiter_count(), 3u);
  EXPECT_FALSE(list.try_lock().ok()) << "held: a newcomer finds it taken";

  (*first)->push_back(0);
  first->unlock();
  EXPECT_FALSE(first->owns_lock());
  drain(ctx);
  EXPECT_FALSE(list.is_locked());
  auto last = list.try_lock();
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(**last, (std::vector<int>{7, 0, 1, 1, 2, 2, 3, 3}));

  // A moved guard carries the lock along; the one moved from opens nothing.
  Guarded<std::vector<int>>::Guard moved = std::move(last).value();
  EXPECT_TRUE(moved.owns_lock());
  EXPECT_TRUE(list.is_locked());
}

TEST(Guarded, TimedLocksGiveUpAtTheirLimitAndCancelledWaitsReportAborted) {
  asio::io_context ctx;
  ManualSteadyClock clock;
  Guarded<std::string> text(clock, "start");
  auto held = text.try_lock();
  ASSERT_TRUE(held.ok());
  const auto busy = text.try_lock();
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error(), WaitError::would_block);

  auto timed = spawn(ctx, text.async_lock_for(5s));
  auto until = spawn(ctx, text.async_lock_until(clock.now() + 10s));
  asio::cancellation_signal signal;
  auto cancelled = spawn(ctx, text.async_lock(), signal.slot());
  drain(ctx);
  EXPECT_EQ(text.waiter_count(), 3u);

  clock.advance(5s);
  drain(ctx);
  ASSERT_TRUE(timed->done);
  EXPECT_EQ(timed->value->error(), WaitError::timed_out);
  EXPECT_FALSE(until->done);

  signal.emit(asio::cancellation_type::terminal);
  drain(ctx);
  ASSERT_TRUE(cancelled->done);
  EXPECT_EQ(cancelled->value->error(), WaitError::aborted);

  **held = "changed";
  held->unlock();
  drain(ctx);
  ASSERT_TRUE(until->done);
  ASSERT_TRUE(until->value->ok());
  EXPECT_EQ(**until->value.value(), "changed");
}

TEST(Guarded, ChangesFromManyThreadsAreNeverLost) {
  asio::io_context ctx;
  Guarded<long> counter(system_steady_clock(), 0L);
  constexpr int kTasks = 8;
  constexpr int kTimes = 500;
  for (int i = 0; i < kTasks; ++i) spawn(ctx, add_many(counter, kTimes));
  ASSERT_TRUE(testing::run_threads(ctx, 4));
  auto guard = counter.try_lock();
  ASSERT_TRUE(guard.ok());
  EXPECT_EQ(**guard, long{kTasks} * kTimes);
}

TEST(RwGuarded, ReadersShareAWriterExcludesEveryoneAndItsChangeIsSeen) {
  asio::io_context ctx;
  RwGuarded<std::string> text("first");
  auto reader = text.try_read();
  auto another = text.try_read();
  ASSERT_TRUE(reader.ok() && another.ok());
  static_assert(std::is_const_v<std::remove_reference_t<decltype(**reader)>>, "a read guard gives const access");
  EXPECT_EQ(**reader, "first");
  EXPECT_EQ((*another)->size(), 5u);
  EXPECT_FALSE(text.try_write().ok()) << "readers keep a writer out";

  auto writer = spawn(ctx, text.async_write());
  drain(ctx);
  EXPECT_EQ(text.waiter_count(), 1u);
  EXPECT_FALSE(text.try_read().ok()) << "a waiting writer keeps newcomers out";
  reader->unlock();
  another->unlock();
  drain(ctx);
  ASSERT_TRUE(writer->done);
  ASSERT_TRUE(writer->value->ok());
  **writer->value.value() = "second";
  EXPECT_FALSE(text.try_read().ok());

  writer->value.value()->unlock();
  auto later = spawn(ctx, text.async_read());
  drain(ctx);
  ASSERT_TRUE(later->done);
  ASSERT_TRUE(later->value->ok());
  EXPECT_EQ(**later->value.value(), "second");
}

}  // namespace
}  // namespace drovelith
