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
// Thread-safety: the application keeps the server behind one shared AsyncMutex; its members
// are read and replaced only by the holder of that mutex. The objects the handles point to are
// thread-safe on their own (atomics, queues, tables with their own locks), so references taken
// under the mutex may be used after releasing it.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "drovelith/ipc/guarded.hpp"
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

// Messages the application may queue for the editor before a sender has to wait for room.
inline constexpr std::size_t kOutgoingQueueCapacity = 100;
// Incoming messages kept per subscriber before a slow one starts losing the oldest.
inline constexpr std::size_t kBroadcastCapacity = 128;
// The lowest bridge_version of the editor plug-in that the server accepts.
inline constexpr const char* kDefaultMinVersion = "0.1.0";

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

  // Starts a session round's state afresh: a new outgoing queue and broadcast,
  // last_heartbeat_ack = now, then every waiting request and execution answered with
  // "SESSION_RESET" (requests first) and the early results discarded.
  boost::asio::awaitable<void> reset_for_session();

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

  const SteadyClock* clock_;
};

}  // namespace drovelith::ipc
