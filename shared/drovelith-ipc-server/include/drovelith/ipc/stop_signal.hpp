#pragma once
// StopSignal: the flag that ends the tasks of one editor connection, with a sleep that the flag
// cuts short. The heartbeat task sleeps between its ticks and the reader pauses before it reacts
// to an incompatible plug-in; when the connection ends, those sleeps must end at once instead of
// waking a task of a connection that is gone. The flag and the time limit race under one lock,
// so a sleep reports exactly one of the two.
//
// Copies of a StopSignal share one flag. Sleeps are timed on a SteadyClock, so a test moves them
// with a ManualSteadyClock. A sleep does not take part in Asio per-operation cancellation: it
// ends at its deadline or with stop().
//
// Thread-safety: every member may be called from any thread while the io_context is run by any
// number of threads; a sleep completes on its awaiting handler's associated executor, never
// inside stop() or the clock's call.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include "drovelith/support/steady_clock.hpp"

namespace drovelith::ipc {

class StopSignal {
 public:
  // A fresh signal, not stopped.
  StopSignal();

  // Sets the flag for every copy and ends every sleep with false. Idempotent.
  void stop();

  bool stopped() const;

  // Waits until `clock` reaches `deadline`. Completes with true when it did, with false when
  // stop() came first (at once when the flag is set already). `clock` must outlive the sleep.
  template <class CompletionToken = boost::asio::use_awaitable_t<>>
  auto async_sleep_until(const SteadyClock& clock, SteadyClock::time_point deadline,
                         CompletionToken&& token = {}) const {
    return boost::asio::async_initiate<CompletionToken, void(bool)>(
        [](auto handler, std::shared_ptr<State> state, const SteadyClock* clock, SteadyClock::time_point deadline) {
          using Handler = decltype(handler);
          start(state, std::make_shared<SleepOf<Handler>>(std::move(handler), state), *clock, deadline);
        },
        token, state_, &clock, deadline);
  }

  // The same for a duration from now.
  template <class CompletionToken = boost::asio::use_awaitable_t<>>
  auto async_sleep_for(const SteadyClock& clock, SteadyClock::duration d, CompletionToken&& token = {}) const {
    return async_sleep_until(clock, clock.deadline_after(d), std::forward<CompletionToken>(token));
  }

  // Sleeps in progress. A snapshot, for tests.
  std::size_t sleeper_count() const;

 private:
  struct State;

  // One sleep in progress. Its fields other than `state` are guarded by State::mu.
  struct Sleep {
    explicit Sleep(std::shared_ptr<State> s) : state(std::move(s)) {}
    virtual ~Sleep() = default;
    // Submits the handler's call with `reached` to its executor. REQUIRES: called once.
    virtual void complete(bool reached) = 0;
    virtual boost::asio::any_io_executor executor() const = 0;

    std::shared_ptr<State> state;  // kept while the sleep is pending
    bool done = false;
    std::list<std::shared_ptr<Sleep>>::iterator pos;
    std::unique_ptr<SteadyClock::Alarm> alarm;
  };

  template <class Handler>
  struct SleepOf final : Sleep {
    using Executor = boost::asio::associated_executor_t<Handler>;
    SleepOf(Handler h, std::shared_ptr<State> s)
        : Sleep(std::move(s)), handler(std::move(h)), work(boost::asio::get_associated_executor(handler)) {}
    void complete(bool reached) override {
      auto ex = work.get_executor();
      boost::asio::post(ex, [h = std::move(handler), reached]() mutable { std::move(h)(reached); });
      work.reset();
    }
    boost::asio::any_io_executor executor() const override { return work.get_executor(); }

    Handler handler;
    // Keeps the handler's execution context running while the sleep is pending.
    boost::asio::executor_work_guard<Executor> work;
  };

  static void start(const std::shared_ptr<State>& state, std::shared_ptr<Sleep> sleep, const SteadyClock& clock,
                    SteadyClock::time_point deadline);

  std::shared_ptr<State> state_;
};

}  // namespace drovelith::ipc
