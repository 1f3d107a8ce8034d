#pragma once
// IPCServer: the one object that holds the whole state of the editor bridge: the pipe transport,
// the outgoing message queue, the broadcast of incoming messages, the pending-request and
// pending-execution tables, the connection flags and the time of the last heartbeat
// acknowledgement. One exists per process; it outlives every connection, and each session
// round (reset_for_session) refreshes the queue, the broadcast and the tables.
//
// Every field but min_version is a shared, reference-counted handle, so that the connection
// tasks and IPCSender handles hold their own references while the server itself is free.
//
// One connection, as a session round drives it: reset_for_session, start_async (the listener),
// accept_connection (waits for the editor plug-in), start_tasks (the writer, reader and
// heartbeat tasks), and at the end stop. The three tasks of a connection belong to it alone:
// they end at the next reset_for_session, start_tasks or stop at the latest, and from then on
// they change no flag, table or timestamp and touch no pipe half of a later connection, also
// when one of them was still asleep or half-way through a step when its connection ended.
//
// Time limits, all on the server's clock: the writer and the reader look at `running` at least
// every 100 ms; the heartbeat ticks every 10 s, the first tick at once, and ends the connection
// at the first tick more than 15 s after the last HeartbeatAck; an incompatible plug-in is
// refused 1 s after its VersionCheck was answered; stop pauses 500 ms before it closes the pipe.
//
// Thread-safety: the application keeps the server in one shared Guarded (an AsyncMutex); its
// members are read and replaced only by the holder of that mutex (accept_connection takes what
// it needs at the call, see there). The objects the handles point to are thread-safe on their own
// (atomics, queues, tables with their own locks), so references taken under the mutex may be
// used after releasing it.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "drovelith/support/guarded.hpp"
#include "drovelith/ipc/ipc_error.hpp"
#include "drovelith/ipc/ipc_message.hpp"
#include "drovelith/ipc/pending.hpp"
#include "drovelith/ipc/pending_executions.hpp"
#include "drovelith/ipc/pipe_transport.hpp"
#include "drovelith/ipc/request_type.hpp"
#include "drovelith/ipc/response_payload.hpp"
#include "drovelith/ipc/sender.hpp"
#include "drovelith/support/broadcast.hpp"
#include "drovelith/support/result.hpp"
#include "drovelith/support/steady_clock.hpp"

namespace drovelith::ipc {

namespace detail {
struct TaskGate;
}

// Messages the application may queue for the editor before a sender has to wait for room.
inline constexpr std::size_t kOutgoingQueueCapacity = 100;
// Incoming messages kept per subscriber before a slow one starts losing the oldest.
inline constexpr std::size_t kBroadcastCapacity = 128;
// The lowest bridge_version of the editor plug-in that the server accepts.
inline constexpr const char* kDefaultMinVersion = "0.1.0";

// Time limits of the connection tasks.
inline constexpr std::chrono::milliseconds kTaskPollInterval{100};   // writer and reader waits
inline constexpr std::chrono::seconds kHeartbeatPeriod{10};
inline constexpr std::chrono::seconds kHeartbeatAckLimit{15};        // strictly more ends the link
inline constexpr std::chrono::seconds kIncompatiblePause{1};
inline constexpr std::chrono::milliseconds kStopPause{500};

using IncomingBroadcast = Broadcast<IPCMessage>;

class IPCServer {
 public:
  // The idle server for the pipe `pipe_name`: fresh queue and broadcast, empty tables, not
  // connected, not running, last_heartbeat_ack = now, min_version "0.1.0". `clock` times every
  // limit of the bridge and must outlive the server and everything taken from it.
  explicit IPCServer(std::string pipe_name, const SteadyClock& clock = system_steady_clock());
  IPCServer(const IPCServer&) = delete;
  IPCServer& operator=(const IPCServer&) = delete;

  // Sends `request` to the editor and waits up to `timeout_ms` (0: 30 s) for its answer. The
  // same exchange as IPCSender::send_request (see there for every outcome); callers hold the
  // server's mutex for the whole exchange.
  boost::asio::awaitable<Result<ResponsePayload, IPCError>> send_request(RequestType request,
                                                                        std::uint32_t timeout_ms);

  // A handle for exchanges without the server's mutex: copies of outgoing_tx,
  // pending_requests and connected.
  IPCSender sender() const;

  // A receiver of every request and event the editor sends from now on, in the current session
  // round. It reports the channel closed once that round is over and its reader has ended.
  IncomingBroadcast::Receiver subscribe() const;

  // Starts a session round's state afresh: ends the tasks of the earlier connection, makes a new
  // outgoing queue and broadcast, sets last_heartbeat_ack = now, then answers every waiting
  // request and execution with "SESSION_RESET" (requests first) and discards the early results.
  boost::asio::awaitable<void> reset_for_session();

  // Creates the pipe listener unless there is one (PipeTransport::start and its errors). The
  // listener's I/O runs on the calling coroutine's executor.
  boost::asio::awaitable<Result<void, IPCError>> start_async();

  // Waits, without a time limit, for the editor plug-in to connect; then sets connected and
  // last_heartbeat_ack = now. Errors are PipeTransport::accept's, unchanged. The references it
  // uses are taken when it is called, so the caller may release the server's mutex before
  // awaiting the result, and should: the wait has no end until a client comes or stop() runs.
  boost::asio::awaitable<Result<void, IPCError>> accept_connection() const;

  // Sets running and starts the writer, reader and heartbeat tasks of the connection accepted
  // last, in that order, on the calling coroutine's executor; nobody joins them. Tasks still
  // left from an earlier connection are ended first.
  boost::asio::awaitable<void> start_tasks();

  // Clears running and connected, ends the connection's tasks, answers every execution waiter
  // with "SERVER_STOPPED" (waiting requests stay until the next reset or their own limit),
  // pauses 500 ms, then closes the connection and removes the listener (ending an accept in
  // progress). The caller holds the server's mutex for the whole of it.
  boost::asio::awaitable<void> stop();

  // Whether the editor is connected and its link healthy: the connected flag, a snapshot.
  bool is_connected() const;

  // Closes the accepted connection (PipeTransport::disconnect) and clears connected. The
  // listener stays for the next accept; the connection's tasks are not ended here, they find
  // their link gone. The caller holds the server's mutex for the whole of it.
  boost::asio::awaitable<void> disconnect();

  const SteadyClock& clock() const { return *clock_; }

  // The fields, in this order.
  std::optional<std::string> min_version;
  std::shared_ptr<PipeTransport> transport;
  OutgoingQueue::Sender outgoing_tx;                                // everything sent to the editor
  std::shared_ptr<Guarded<OutgoingQueue::Receiver>> outgoing_rx;    // held by the writer task
  IncomingBroadcast::Sender broadcast_tx;                           // the editor's requests and events
  std::shared_ptr<PendingRequests> pending_requests;
  std::shared_ptr<PendingExecutions> pending_executions;
  std::shared_ptr<std::atomic<bool>> connected;                     // editor connected, link healthy
  std::shared_ptr<RwGuarded<SteadyClock::time_point>> last_heartbeat_ack;
  std::shared_ptr<std::atomic<bool>> running;                       // connection tasks may run

 private:
  IPCServer(std::string pipe_name, const SteadyClock& clock,
            std::pair<OutgoingQueue::Sender, OutgoingQueue::Receiver> queue);

  // Ends the current connection's tasks, waiting for a step of theirs in progress to finish.
  boost::asio::awaitable<void> end_tasks();

  const SteadyClock* clock_;
  std::shared_ptr<detail::TaskGate> tasks_;  // which connection's tasks may still act
};

}  // namespace drovelith::ipc
