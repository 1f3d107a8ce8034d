#include "drovelith/ipc/pending_executions.hpp"

#include <cassert>
#include <utility>

#include "drovelith/ipc/waiter.hpp"

namespace drovelith::ipc {

PendingExecutions::PendingExecutions(const SteadyClock& clock, EarlyResultLimits limits)
    : clock_(clock), limits_(limits) {
  assert(limits_.capacity > 0);
}

void PendingExecutions::erase_result_locked(std::unordered_map<std::string, EarlyResult>::iterator it) {
  results_by_age_.erase(it->second.age);
  results_.erase(it);
}

void PendingExecutions::expire_results_locked(SteadyClock::time_point now) {
  // Results are stamped in arrival order on a clock that never goes back, so the oldest are
  // at the front.
  while (!results_by_age_.empty()) {
    auto it = results_.find(results_by_age_.front());
    if (elapsed_since(it->second.stored_at, now) < limits_.lifetime) break;
    erase_result_locked(it);
  }
}

boost::asio::awaitable<Result<ExecutionOutcome, IPCError>> PendingExecutions::wait(std::string execution_id,
                                                                                   std::uint32_t timeout_ms) {
  const SteadyClock::duration limit = execution_time_limit(timeout_ms);
  std::optional<Oneshot<ExecutionOutcome>::Receiver> receiver;
  {
    // Both locks, waiters first: a completion cannot slip between the look-up and the
    // registration.
    auto waiters = co_await waiters_lock_.async_write();
    if (!waiters) co_return Err{cancelled_error()};
    auto results = co_await results_lock_.async_write();
    if (!results) co_return Err{cancelled_error()};
    const SteadyClock::time_point now = clock_.now();
    expire_results_locked(now);
    if (auto it = results_.find(execution_id); it != results_.end()) {
      ExecutionOutcome outcome = std::move(it->second.outcome);
      erase_result_locked(it);
      co_return outcome;
    }
    if (limit == SteadyClock::duration::zero()) co_return Err{IPCError{IPCError::ReceiveTimeout{}}};
    auto [responder, rx] = Oneshot<ExecutionOutcome>::create(clock_);
    // A waiter already under this id is replaced; dropping its responder closes its channel.
    waiters_.insert_or_assign(std::move(execution_id), Waiter{std::move(responder), now, limit});
    receiver.emplace(std::move(rx));
  }
  auto outcome = co_await receiver->async_receive_for(limit);
  if (outcome) co_return std::move(outcome).value();
  switch (outcome.error()) {
    case WaitError::timed_out:
      // The entry stays for the sweep, or for a completion that then finds nobody listening.
      co_return Err{IPCError{IPCError::ReceiveTimeout{}}};
    case WaitError::closed:
      co_return Err{IPCError{IPCError::ConnectionFailed{"Result channel closed"}}};
    default:
      co_return Err{cancelled_error()};
  }
}

boost::asio::awaitable<void> PendingExecutions::complete(std::string execution_id, ExecutionOutcome outcome) {
  auto waiters = co_await waiters_lock_.async_write();
  if (!waiters) co_return;
  if (auto it = waiters_.find(execution_id); it != waiters_.end()) {
    Responder responder = std::move(it->second.responder);
    waiters_.erase(it);
    // A waiter that has gone away (timed out) loses the outcome; it is not kept.
    (void)responder.send(std::move(outcome));
    co_return;
  }
  // Still holding the waiters' lock, so that a wait() cannot register in between and miss this.
  auto results = co_await results_lock_.async_write();
  if (!results) co_return;
  const SteadyClock::time_point now = clock_.now();
  expire_results_locked(now);
  if (auto it = results_.find(execution_id); it != results_.end()) erase_result_locked(it);
  if (results_.size() >= limits_.capacity) erase_result_locked(results_.find(results_by_age_.front()));
  auto age = results_by_age_.insert(results_by_age_.end(), execution_id);
  results_.emplace(std::move(execution_id), EarlyResult{std::move(outcome), now, age});
}

boost::asio::awaitable<void> PendingExecutions::fail_all(std::string reason) {
  auto waiters = co_await waiters_lock_.async_write();
  if (!waiters) co_return;
  auto taken = std::move(waiters_);
  waiters_.clear();
  for (auto& [id, waiter] : taken) (void)waiter.responder.send(ExecutionOutcome::failed(reason));
  auto results = co_await results_lock_.async_write();
  if (!results) co_return;
  results_.clear();
  results_by_age_.clear();
  // The results' guard is released before the waiters' one (reverse order of declaration).
}

boost::asio::awaitable<void> PendingExecutions::remove_expired() {
  {
    auto waiters = co_await waiters_lock_.async_write();
    if (!waiters) co_return;
    const SteadyClock::time_point now = clock_.now();
    std::erase_if(waiters_, [now](const auto& item) {
      return elapsed_since(item.second.registered_at, now) >= item.second.timeout;
    });
  }
  auto results = co_await results_lock_.async_write();
  if (!results) co_return;
  expire_results_locked(clock_.now());
}

boost::asio::awaitable<std::size_t> PendingExecutions::waiter_count() {
  auto waiters = co_await waiters_lock_.async_write();
  if (!waiters) co_return 0;
  co_return waiters_.size();
}

boost::asio::awaitable<std::size_t> PendingExecutions::early_result_count() {
  auto results = co_await results_lock_.async_write();
  if (!results) co_return 0;
  co_return results_.size();
}

}  // namespace drovelith::ipc
