#pragma once
// The time limits of the bridge's waits, and wait_for_execution, the form of
// PendingExecutions::wait that the agent's editor actions call on the server.
//
// Time limits are given as u32 milliseconds. For a request-response exchange 0 means 30 s; for
// an execution wait 0 means no wait at all.
//
// The functions are pure, apart from wait_for_execution (see there).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>

#include "drovelith/ipc/execution.hpp"
#include "drovelith/ipc/ipc_error.hpp"
#include "drovelith/support/result.hpp"
#include "drovelith/support/steady_clock.hpp"

namespace drovelith::ipc {

class IPCServer;

// What a request's time limit of 0 ms stands for.
inline constexpr std::chrono::seconds kDefaultRequestTimeLimit{30};

// `timeout_ms` as a duration, 0 as kDefaultRequestTimeLimit.
SteadyClock::duration request_time_limit(std::uint32_t timeout_ms);

// `timeout_ms` as a duration; 0 stays zero.
SteadyClock::duration execution_time_limit(std::uint32_t timeout_ms);

// now - since, or zero when the clock reads earlier than `since`.
SteadyClock::duration elapsed_since(SteadyClock::time_point since, SteadyClock::time_point now);

// What a bridge wait returns when the caller cancels it (Asio per-operation cancellation):
// ConnectionFailed "Operation cancelled".
IPCError cancelled_error();

// PendingExecutions::wait on the server's execution table: the outcome of `execution_id`, or
// ReceiveTimeout after `timeout_ms` (0: only an outcome that is already there), or
// ConnectionFailed "Result channel closed". The server is read once, when the returned
// operation first runs, to take a reference to the table.
// REQUIRES: `server` stays alive, and its mutex held by the caller, until the operation has
// first run; callers keep the mutex for the whole wait.
boost::asio::awaitable<Result<ExecutionOutcome, IPCError>> wait_for_execution(const IPCServer& server,
                                                                             std::string execution_id,
                                                                             std::uint32_t timeout_ms);

}  // namespace drovelith::ipc
