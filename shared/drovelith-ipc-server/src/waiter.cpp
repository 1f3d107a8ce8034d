#include "drovelith/ipc/waiter.hpp"

#include <memory>
#include <utility>

#include "drovelith/ipc/server.hpp"

namespace drovelith::ipc {

SteadyClock::duration request_time_limit(std::uint32_t timeout_ms) {
  if (timeout_ms == 0) return kDefaultRequestTimeLimit;
  return std::chrono::milliseconds(timeout_ms);
}

SteadyClock::duration execution_time_limit(std::uint32_t timeout_ms) { return std::chrono::milliseconds(timeout_ms); }

SteadyClock::duration elapsed_since(SteadyClock::time_point since, SteadyClock::time_point now) {
  if (now < since) return SteadyClock::duration::zero();
  return now - since;
}

IPCError cancelled_error() { return IPCError::ConnectionFailed{"Operation cancelled"}; }

boost::asio::awaitable<Result<ExecutionOutcome, IPCError>> wait_for_execution(const IPCServer& server,
                                                                             std::string execution_id,
                                                                             std::uint32_t timeout_ms) {
  // The coroutine starts when first awaited: that is when the server is read, once.
  std::shared_ptr<PendingExecutions> table = server.pending_executions;
  co_return co_await table->wait(std::move(execution_id), timeout_ms);
}

}  // namespace drovelith::ipc
