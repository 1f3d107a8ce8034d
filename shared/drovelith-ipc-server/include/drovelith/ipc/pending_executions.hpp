#pragma once
// PendingExecutions: the table that hands the result of each editor execution (a Python, skill
// or command run, named by the execution id the editor reports) to the code waiting for it.
//
// The editor's PythonExecutionCompleted event may arrive before anybody waits, so the table
// keeps two maps: waiters, and early results that arrived while nobody waited. wait() takes an
// early result at once or registers a waiter; both steps happen under both locks, so an outcome
// arriving at any moment after wait() began reaches it. A reset or a lost connection empties the
// table with a reason code; every waiter then receives a failed outcome naming it, and the early
// results are discarded.
//
// Early results that nobody collects are bounded: one is kept for at most
// EarlyResultLimits::lifetime (300 s, the longest execution wait any caller uses), and at most
// EarlyResultLimits::capacity (1,024) are kept, the oldest evicted first when a new one arrives.
//
// Thread-safety: every operation may be called from any task on any thread. The two maps have
// their own asynchronous locks, always taken waiters first, results second, and held only for the
// map work and non-blocking one-shot sends, never across a wait.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

#include "drovelith/ipc/execution.hpp"
#include "drovelith/ipc/ipc_error.hpp"
#include "drovelith/support/oneshot.hpp"
#include "drovelith/support/result.hpp"
#include "drovelith/support/rw_lock.hpp"
#include "drovelith/support/steady_clock.hpp"

namespace drovelith::ipc {

struct EarlyResultLimits {
  // An early result at least this old is discarded.
  SteadyClock::duration lifetime = std::chrono::seconds(300);
  // At most this many early results are kept. REQUIRES: > 0.
  std::size_t capacity = 1024;
};

class PendingExecutions {
 public:
  using Responder = Oneshot<ExecutionOutcome>::Sender;

  // `clock` stamps registrations and early results, times the waits and must outlive the table.
  explicit PendingExecutions(const SteadyClock& clock = system_steady_clock(), EarlyResultLimits limits = {});
  PendingExecutions(const PendingExecutions&) = delete;
  PendingExecutions& operator=(const PendingExecutions&) = delete;

  // The outcome of `execution_id`: an early result at once (taking it out of the table), else
  // the next completion or failure within `timeout_ms`. Timing out gives ReceiveTimeout and
  // leaves the waiter in the table for the sweep; a waiter removed by the sweep or replaced by a
  // later wait for the same id gives ConnectionFailed "Result channel closed". With timeout_ms 0
  // it does not wait: no early result gives ReceiveTimeout at once and registers nothing, so a
  // later outcome is still kept as an early result.
  boost::asio::awaitable<Result<ExecutionOutcome, IPCError>> wait(std::string execution_id,
                                                                  std::uint32_t timeout_ms);

  // Hands `outcome` to the waiter of `execution_id` and removes it (the outcome is lost if that
  // waiter has gone away); with no waiter, keeps it as the early result of that id, replacing an
  // earlier one.
  boost::asio::awaitable<void> complete(std::string execution_id, ExecutionOutcome outcome);

  // Answers every waiter with success false, output absent, error `reason`, and discards every
  // early result.
  boost::asio::awaitable<void> fail_all(std::string reason);

  // Removes every waiter registered at least its time limit ago (it sees the channel closed) and
  // every early result older than the lifetime limit.
  boost::asio::awaitable<void> remove_expired();

  // Snapshots, for tests and diagnostics.
  boost::asio::awaitable<std::size_t> waiter_count();
  boost::asio::awaitable<std::size_t> early_result_count();

  const SteadyClock& clock() const { return clock_; }
  const EarlyResultLimits& limits() const { return limits_; }

 private:
  struct Waiter {
    Responder responder;
    SteadyClock::time_point registered_at;
    SteadyClock::duration timeout;
  };
  struct EarlyResult {
    ExecutionOutcome outcome;
    SteadyClock::time_point stored_at;
    std::list<std::string>::iterator age;  // its place in results_by_age_
  };

  // Under results_lock_: drops early results that have reached the lifetime limit.
  void expire_results_locked(SteadyClock::time_point now);
  // Under results_lock_: removes the early result at `it`.
  void erase_result_locked(std::unordered_map<std::string, EarlyResult>::iterator it);

  const SteadyClock& clock_;
  const EarlyResultLimits limits_;
  RwLock waiters_lock_;
  std::unordered_map<std::string, Waiter> waiters_;  // guarded by waiters_lock_
  RwLock results_lock_;
  std::unordered_map<std::string, EarlyResult> results_;  // guarded by results_lock_
  std::list<std::string> results_by_age_;                 // ids, oldest first; guarded by results_lock_
};

}  // namespace drovelith::ipc
