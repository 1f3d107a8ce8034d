// The counting executor of the threaded suites: what it counts, that it keeps counting through
// strands, properties and the manual clock's alarms, and that a driver which moves the clock only
// when the counted work is idle sees an exact timeline on four threads.
#include "tests/support/counting_executor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "tests/support/async_test_support.hpp"
#include "drovelith/support/oneshot.hpp"

namespace drovelith {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::CountingIoExecutor;
using testing::WorkCount;

// Waits `d` on `clock`, as the code under test pauses.
asio::awaitable<void> pause(const SteadyClock& clock, SteadyClock::duration d) {
  auto [tx, rx] = Oneshot<bool>::create(clock);
  auto waited = co_await rx.async_receive_for(d);
  (void)waited;
}

TEST(CountingExecutor, CountsEveryHandlerFromSubmissionToItsEnd) {
  asio::io_context ctx;
  ManualSteadyClock clock;
  const asio::any_io_executor ex = testing::counting_executor(ctx);
  const std::shared_ptr<WorkCount> count = testing::work_count_of(ex);
  ASSERT_TRUE(count);
  EXPECT_EQ(&asio::query(ex, asio::execution::context), &ctx);

  int ran = 0;
  asio::post(ex, [&] { ++ran; });
  auto strand = asio::make_strand(ex);
  asio::post(strand, [&] { ++ran; });
  asio::post(strand, [&] { ++ran; });
  EXPECT_EQ(count->outstanding(), 2) << "the handler, and the strand's one run of its queue";
  testing::drain(ctx);
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(count->outstanding(), 0);

  // A coroutine waiting on the manual clock holds no count; its alarm, once due, does.
  bool resumed = false;
  auto body = [](const SteadyClock& clock, bool& resumed) -> asio::awaitable<void> {
    co_await pause(clock, 1s);
    resumed = true;
  };
  asio::co_spawn(strand, body(clock, resumed), asio::detached);
  testing::drain(ctx);
  EXPECT_EQ(clock.pending_alarms(), 1u);
  EXPECT_EQ(count->outstanding(), 0);
  const std::uint64_t before = count->submitted();
  clock.advance(1s);
  EXPECT_GT(count->outstanding(), 0) << "the alarm went to the counted strand";
  EXPECT_GT(count->submitted(), before);
  testing::drain(ctx);
  EXPECT_TRUE(resumed);
  EXPECT_EQ(count->outstanding(), 0);

  // Executors derived through properties share the count.
  const CountingIoExecutor* direct = ex.target<CountingIoExecutor>();
  ASSERT_NE(direct, nullptr);
  auto never = asio::require(*direct, asio::execution::blocking.never);
  auto tracked = asio::prefer(*direct, asio::execution::outstanding_work.tracked, asio::execution::relationship.fork,
                              asio::execution::allocator(std::allocator<void>()));
  EXPECT_TRUE(asio::query(never, asio::execution::blocking) == asio::execution::blocking.never);
  EXPECT_TRUE(asio::query(tracked, asio::execution::outstanding_work) == asio::execution::outstanding_work.tracked);
  EXPECT_EQ(never.count(), count);
  EXPECT_EQ(tracked.count(), count);
  never.execute([&] { ++ran; });
  tracked.execute([&] { ++ran; });
  asio::dispatch(ex, [&] { ++ran; });  // not inside the io_context: submitted, not run inline
  EXPECT_EQ(count->outstanding(), 3);
  testing::drain(ctx);
  EXPECT_EQ(ran, 6);
  EXPECT_EQ(count->outstanding(), 0);

  // A work guard keeps the io_context running, as with Asio's own executors.
  auto guard = asio::make_work_guard(*direct);
  ctx.restart();
  EXPECT_EQ(ctx.poll(), 0u);
  EXPECT_FALSE(ctx.stopped()) << "outstanding work keeps it from stopping";
  guard.reset();
  EXPECT_EQ(count->outstanding(), 0);
}

// Each tick of the clock starts work that fans out over the threads and, many hops later, records
// the time. Moving the clock only when the counted work is idle, the driver sees every record at
// exactly its tick, however the threads are scheduled.
TEST(CountingExecutor, ADriverThatAdvancesOnlyWhenIdleSeesAnExactTimeline) {
  constexpr int kTicks = 20;
  constexpr int kBranches = 4;
  constexpr int kHops = 50;
  asio::io_context ctx(4);
  ManualSteadyClock clock;
  const asio::any_io_executor ex = testing::counting_executor(ctx);
  const SteadyClock::time_point t0 = clock.now();
  std::mutex mu;
  std::vector<SteadyClock::duration> records;  // guarded by mu

  struct Round {
    std::atomic<int> left{kBranches};
  };
  auto record = [&] {
    std::lock_guard lk(mu);
    records.push_back(clock.now() - t0);
  };
  // One branch: kHops handlers in a row, each submitting the next; the last branch records.
  std::function<void(std::shared_ptr<Round>, int)> hop = [&](std::shared_ptr<Round> round, int left) {
    if (left > 0) {
      asio::post(ex, [&hop, round, left] { hop(round, left - 1); });
    } else if (round->left.fetch_sub(1) == 1) {
      record();
    }
  };
  auto ticker = [](const SteadyClock& clock, asio::any_io_executor ex,
                   std::function<void(std::shared_ptr<Round>, int)>& hop) -> asio::awaitable<void> {
    for (int i = 0; i < kTicks; ++i) {
      co_await pause(clock, 100ms);
      auto round = std::make_shared<Round>();
      for (int b = 0; b < kBranches; ++b) asio::post(ex, [&hop, round] { hop(round, kHops); });
    }
  };
  auto driver = [](ManualSteadyClock& clock, asio::any_io_executor ex) -> asio::awaitable<void> {
    for (int i = 0; i < kTicks; ++i) EXPECT_TRUE(co_await testing::advance_when_idle(clock, ex, 100ms));
    EXPECT_TRUE(co_await testing::until_idle(ex));
  };
  auto ticking = testing::spawn(ex, ticker(clock, ex, hop));
  auto driving = testing::spawn(ctx, driver(clock, ex));
  ASSERT_TRUE(testing::run_threads(ctx, 4, std::chrono::seconds(60)));
  EXPECT_TRUE(ticking->done && !ticking->error);
  EXPECT_TRUE(driving->done && !driving->error);

  std::vector<SteadyClock::duration> expected;
  for (int i = 1; i <= kTicks; ++i) expected.push_back(i * SteadyClock::duration(100ms));
  EXPECT_EQ(records, expected);
}

}  // namespace
}  // namespace drovelith
