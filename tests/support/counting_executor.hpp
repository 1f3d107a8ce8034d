#pragma once
// CountingExecutor: an executor adapter that counts the handlers submitted through it and not yet
// finished, so that a test on a manual clock can tell when the runtime is idle.
//
// A suite hands the code under test a counting executor and drives the test from the plain
// executor of the same io_context. Before moving the clock the driver waits until the count is
// zero (until_idle): then no handler of the work under test is queued or running, and everything
// that work does next waits for the clock or for the driver. A handler that schedules more work
// does so before its own count ends, and ManualSteadyClock::advance submits the alarms that fell
// due before it returns, so the count cannot touch zero while a step's work goes on, on however
// many threads and however slowly they run.
//
// What escapes the count: work submitted to the plain executor (the driver's own), and operations
// completed by the io_context itself (sockets, real timers) while they are pending. Suites that
// use until_idle keep those out of the work under test.
//
// Thread-safety: a CountingExecutor is used as any executor is, from any thread; WorkCount is
// atomic.

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "drovelith/support/steady_clock.hpp"

namespace drovelith::testing {

namespace asio = boost::asio;

// The handlers of one set of counting executors: how many are queued or running, and how many
// were ever submitted (so that a quiet spell can be told from a busy one that happened to be
// sampled at zero twice).
class WorkCount {
 public:
  std::int64_t outstanding() const { return outstanding_.load(); }
  std::uint64_t submitted() const { return submitted_.load(); }

  void on_submit() {
    submitted_.fetch_add(1);
    outstanding_.fetch_add(1);
  }
  void on_finish() { outstanding_.fetch_sub(1); }

 private:
  std::atomic<std::int64_t> outstanding_{0};
  std::atomic<std::uint64_t> submitted_{0};
};

// Wraps `Inner` (an io_context executor or any other standard executor). Properties are required
// of, preferred of and queried on the inner executor; what comes back is wrapped again with the
// same count, so strands, work guards and any_io_executor built on it keep counting.
template <class Inner>
class CountingExecutor {
 public:
  CountingExecutor(Inner inner, std::shared_ptr<WorkCount> count) noexcept
      : inner_(std::move(inner)), count_(std::move(count)) {}

  const Inner& inner() const noexcept { return inner_; }
  const std::shared_ptr<WorkCount>& count() const noexcept { return count_; }

  // Counts `f` from now until it has returned and been destroyed.
  template <class F>
  void execute(F&& f) const {
    count_->on_submit();
    inner_.execute(Counted<std::decay_t<F>>(std::forward<F>(f), count_));
  }

  template <class Property>
    requires asio::can_require<const Inner&, const Property&>::value
  auto require(const Property& p) const {
    using Required = std::decay_t<decltype(asio::require(inner_, p))>;
    return CountingExecutor<Required>(asio::require(inner_, p), count_);
  }

  template <class Property>
    requires asio::can_query<const Inner&, const Property&>::value
  decltype(auto) query(const Property& p) const {
    return asio::query(inner_, p);
  }

  bool running_in_this_thread() const noexcept
    requires requires(const Inner& i) { i.running_in_this_thread(); }
  {
    return inner_.running_in_this_thread();
  }

  friend bool operator==(const CountingExecutor& a, const CountingExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.count_ == b.count_;
  }
  friend bool operator!=(const CountingExecutor& a, const CountingExecutor& b) noexcept { return !(a == b); }

 private:
  // The submitted function and its share of the count. The count ends after the function has
  // returned and been destroyed: a destructor may still schedule work (a coroutine frame going
  // away), and that must be counted before this ends. A function dropped unrun (the io_context
  // destroyed first) ends its count as well.
  template <class F>
  class Counted {
   public:
    Counted(F f, std::shared_ptr<WorkCount> count) : f_(std::move(f)), count_(std::move(count)) {}
    Counted(Counted&&) = default;
    Counted& operator=(Counted&&) = delete;
    ~Counted() {
      if (count_) count_->on_finish();
    }

    void operator()() {
      const Finish finish{std::move(count_)};
      F f(std::move(f_));
      std::move(f)();
    }

   private:
    struct Finish {
      std::shared_ptr<WorkCount> count;
      ~Finish() { count->on_finish(); }
    };

    F f_;
    std::shared_ptr<WorkCount> count_;  // empty once moved from or run
  };

  Inner inner_;
  std::shared_ptr<WorkCount> count_;
};

using CountingIoExecutor = CountingExecutor<asio::io_context::executor_type>;

// A counting executor over `ctx` with a count of its own, ready to hand to the code under test.
inline asio::any_io_executor counting_executor(asio::io_context& ctx) {
  return CountingIoExecutor(ctx.get_executor(), std::make_shared<WorkCount>());
}

// The count behind `ex` when it is a counting executor made by counting_executor(); else null.
inline std::shared_ptr<WorkCount> work_count_of(const asio::any_io_executor& ex) {
  const auto* counting = ex.target<CountingIoExecutor>();
  return counting ? counting->count() : nullptr;
}

// Yields on the caller's executor until no counted handler is queued or running and none has been
// submitted for `quiet_yields` yields in a row. REQUIRES: the caller is not itself counted (it
// would wait for itself). A failure, and false, if that takes longer than `limit` of real time:
// a guard against a hang, not a measure of anything.
inline asio::awaitable<bool> until_idle(std::shared_ptr<WorkCount> count, int quiet_yields = 3,
                                        std::chrono::seconds limit = std::chrono::seconds(30)) {
  const asio::any_io_executor self = co_await asio::this_coro::executor;
  if (const auto* counting = self.target<CountingIoExecutor>(); counting && counting->count() == count) {
    ADD_FAILURE() << "until_idle called from counted work: it would wait for itself";
    co_return false;
  }
  const auto give_up = std::chrono::steady_clock::now() + limit;
  std::uint64_t last = count->submitted();
  int quiet = 0;
  for (;;) {
    const std::uint64_t submitted = count->submitted();
    if (count->outstanding() == 0 && submitted == last) {
      if (++quiet >= quiet_yields) co_return true;
    } else {
      quiet = 0;
      last = submitted;
    }
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "the counted work never went idle (" << count->outstanding() << " handlers outstanding)";
      co_return false;
    }
    co_await asio::post(self, asio::use_awaitable);
  }
}

// The same for the count behind `ex` (see work_count_of).
inline asio::awaitable<bool> until_idle(const asio::any_io_executor& ex) {
  auto count = work_count_of(ex);
  if (!count) {
    ADD_FAILURE() << "until_idle needs a counting executor";
    co_return false;
  }
  co_return co_await until_idle(std::move(count));
}

// Moves `clock` by `d` once the work counted by `ex` is idle. The alarms that fall due are
// submitted before this returns; wait with until_idle for their work to be done.
inline asio::awaitable<bool> advance_when_idle(ManualSteadyClock& clock, const asio::any_io_executor& ex,
                                               SteadyClock::duration d) {
  const bool idle = co_await until_idle(ex);
  clock.advance(d);
  co_return idle;
}

}  // namespace drovelith::testing
