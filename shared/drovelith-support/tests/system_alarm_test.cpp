// The system clock's alarms, on real time: the alarms of one io_context share one timer, so the
// order they fire in, the executor they fire on, cancellation and the end of run() all depend on
// that timer being moved and stopped at the right moments. Deadlines are tens of milliseconds.

#include <gtest/gtest.h>

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "drovelith/support/steady_clock.hpp"

namespace drovelith {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const SteadyClock& clock() { return system_steady_clock(); }

TEST(SystemAlarms, FireInDeadlineOrderOnTheirOwnExecutorsAndNeverOnceEnded) {
  asio::io_context ctx;
  auto strand = asio::make_strand(ctx);
  const auto start = Clock::now();
  struct Fired {
    std::string name;
    Clock::duration at;
    bool on_strand;
  };
  std::vector<Fired> fired;
  auto note = [&](std::string name, bool want_strand) {
    return [&, name, want_strand] {
      fired.push_back({name, Clock::now() - start, want_strand && strand.running_in_this_thread()});
    };
  };
  // Started latest-first, so each arrival is due before every alarm already pending.
  std::vector<std::unique_ptr<SteadyClock::Alarm>> alarms;
  alarms.push_back(clock().start_alarm(ctx.get_executor(), start + 60ms, note("60", false)));
  alarms.push_back(clock().start_alarm(strand, start + 40ms, note("40 on the strand", true)));
  auto ended = clock().start_alarm(ctx.get_executor(), start + 30ms, note("30, ended", false));
  alarms.push_back(clock().start_alarm(ctx.get_executor(), start + 20ms, note("20", false)));
  alarms.push_back(clock().start_alarm(ctx.get_executor(), start - 5ms, note("already due", false)));
  ended.reset();

  ctx.run();  // returns once every alarm has fired: nothing else keeps it busy

  ASSERT_EQ(fired.size(), 4u);
  EXPECT_EQ(fired[0].name, "already due");
  EXPECT_EQ(fired[1].name, "20");
  EXPECT_GE(fired[1].at, 20ms);
  EXPECT_EQ(fired[2].name, "40 on the strand");
  EXPECT_GE(fired[2].at, 40ms);
  EXPECT_TRUE(fired[2].on_strand);
  EXPECT_EQ(fired[3].name, "60");
  EXPECT_GE(fired[3].at, 60ms);
}

// Alarms that are all due by the time the context runs (its thread was busy, or descheduled)
// still fire earliest first, whichever of the context's executors each was started on.
TEST(SystemAlarms, AlarmsDueTogetherFireInDeadlineOrderWhateverTheirExecutor) {
  asio::io_context ctx;
  const asio::any_io_executor plain = ctx.get_executor();
  auto strand = asio::make_strand(ctx);
  const asio::any_io_executor erased_strand = asio::make_strand(plain);
  const asio::any_io_executor tracking = asio::prefer(ctx.get_executor(), asio::execution::outstanding_work.tracked);
  struct Case {
    std::string name;
    asio::any_io_executor ex;
    Clock::duration after;
  };
  const std::vector<Case> cases = {
      {"tracking", tracking, 35ms}, {"strand", strand, 25ms},  {"plain", plain, 20ms},
      {"erased strand", erased_strand, 15ms}, {"strand, first", strand, 5ms}, {"plain, first", plain, 1ms},
  };
  const auto start = Clock::now();
  std::vector<std::string> fired;
  std::vector<std::unique_ptr<SteadyClock::Alarm>> alarms;
  for (const Case& c : cases) {
    alarms.push_back(clock().start_alarm(c.ex, start + c.after, [&, name = c.name] {
      fired.push_back(name);
      if (fired.size() == cases.size()) ctx.stop();  // the tracking executor keeps run() busy
    }));
  }
  std::this_thread::sleep_until(start + 45ms);
  ctx.run_for(10s);

  const std::vector<std::string> earliest_first = {"plain, first", "strand, first", "erased strand",
                                                   "plain",        "strand",        "tracking"};
  EXPECT_EQ(fired, earliest_first);
}

TEST(SystemAlarms, RunEndsOnceTheLastPendingAlarmIsEnded) {
  asio::io_context ctx;
  bool fired = false;
  auto distant = clock().start_alarm(ctx.get_executor(), clock().deadline_after(1h), [&] { fired = true; });
  auto soon = clock().start_alarm(ctx.get_executor(), clock().deadline_after(10ms), [&] { distant.reset(); });
  const auto start = Clock::now();
  // Bounded: a timer left waiting for the hour would keep run_for busy to its limit.
  ctx.run_for(10s);
  EXPECT_TRUE(ctx.stopped()) << "run() must end when no alarm is left";
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_FALSE(fired);
}

TEST(SystemAlarms, AnAlarmMayOutliveItsContext) {
  auto ctx = std::make_unique<asio::io_context>();
  bool fired = false;
  auto alarm = clock().start_alarm(ctx->get_executor(), clock().deadline_after(1h), [&] { fired = true; });
  ctx.reset();
  alarm.reset();
  // A new context, perhaps at the same address, gets working alarms of its own.
  ctx = std::make_unique<asio::io_context>();
  auto again = clock().start_alarm(ctx->get_executor(), clock().now(), [&] { fired = true; });
  ctx->run_for(10s);
  EXPECT_TRUE(fired);
}

// A thread remembers the hub it last used: a context made where a dead one was must not be taken
// for it. One storage for both makes the address the same every time.
TEST(SystemAlarms, AContextMadeAtADeadOnesAddressGetsAHubOfItsOwn) {
  std::optional<asio::io_context> ctx;
  int fired = 0;
  for (int round = 0; round < 3; ++round) {
    ctx.emplace();
    auto pending = clock().start_alarm(ctx->get_executor(), clock().deadline_after(1h), [&] { fired += 100; });
    auto due = clock().start_alarm(ctx->get_executor(), clock().now(), [&] { ++fired; });
    ctx->run_for(10ms);
    ctx.reset();  // the pending alarm outlives its context
  }
  EXPECT_EQ(fired, 3);
}

TEST(SystemAlarms, OtherExecutorsGetAlarmsToo) {
  asio::thread_pool pool(1);
  std::promise<void> fired;
  auto alarm = clock().start_alarm(pool.get_executor(), clock().deadline_after(5ms), [&] { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
  pool.join();
}

// Four threads start and end alarms on one context while it runs on two threads: each alarm fires
// once or not at all, and every one that was left running fires.
TEST(SystemAlarms, ManyThreadsStartAndEndAlarmsAtOnce) {
  asio::io_context ctx;
  auto work = asio::make_work_guard(ctx);
  std::vector<std::thread> runners;
  for (int i = 0; i < 2; ++i) runners.emplace_back([&] { ctx.run(); });
  std::atomic<int> fired_kept{0}, fired_ended{0};
  std::mutex mu;
  std::vector<std::unique_ptr<SteadyClock::Alarm>> kept;
  std::vector<std::thread> starters;
  constexpr int kEach = 500;
  for (int t = 0; t < 4; ++t) {
    starters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const auto deadline = clock().deadline_after(std::chrono::microseconds((i * 37 + t * 11) % 3000));
        if (i % 2 == 0) {
          auto a = clock().start_alarm(ctx.get_executor(), deadline, [&] { ++fired_kept; });
          std::lock_guard lk(mu);
          kept.push_back(std::move(a));
        } else {
          auto a = clock().start_alarm(asio::make_strand(ctx), deadline, [&] { ++fired_ended; });
          a.reset();
        }
      }
    });
  }
  for (auto& s : starters) s.join();
  const auto limit = Clock::now() + 10s;
  while (fired_kept.load() < 4 * kEach / 2 && Clock::now() < limit) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(fired_kept.load(), 4 * kEach / 2);
  EXPECT_LE(fired_ended.load(), 4 * kEach / 2) << "an ended alarm fires at most once, if it was due already";
  {
    std::lock_guard lk(mu);
    kept.clear();
  }
  work.reset();
  for (auto& r : runners) r.join();
  EXPECT_EQ(fired_kept.load(), 4 * kEach / 2) << "no alarm fires twice";
}

// Alarms started from many threads that each end at once, as the runtime's short-lived workers
// do: whatever a thread keeps of its own for starting alarms must end with it soundly (on
// Windows a thread's own objects with destructors outlive its storage for them).
TEST(SystemAlarms, ThreadsThatStartAnAlarmAndEndLeaveNothingBehind) {
  asio::io_context ctx;
  std::atomic<int> fired{0};
  std::mutex mu;
  std::vector<std::unique_ptr<SteadyClock::Alarm>> kept;
  constexpr int kRounds = 40, kThreads = 8;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> starters;
    for (int t = 0; t < kThreads; ++t) {
      starters.emplace_back([&] {
        auto a = clock().start_alarm(ctx.get_executor(), clock().now(), [&] { ++fired; });
        std::lock_guard lk(mu);
        kept.push_back(std::move(a));
      });
    }
    for (auto& s : starters) s.join();
  }
  ctx.run_for(10s);
  EXPECT_EQ(fired.load(), kRounds * kThreads);
}

}  // namespace
}  // namespace drovelith
