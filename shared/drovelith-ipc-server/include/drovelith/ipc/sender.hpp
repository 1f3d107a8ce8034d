#pragma once
// IPCSender: a handle for request-response exchanges with the editor without holding the
// server's mutex. It holds three shared references taken from one IPCServer (a clone of the
// outgoing queue's sending end, the pending-request table and the connected flag) and nothing
// else; it is cheap to make, and callers make a fresh one for each use, since a session round
// replaces the server's queue.
//
// Thread-safety: a handle may be used from any task; concurrent exchanges through copies of
// one handle are independent (each has its own key and one-shot channel).

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>

#include "drovelith/ipc/ipc_error.hpp"
#include "drovelith/ipc/ipc_message.hpp"
#include "drovelith/ipc/pending.hpp"
#include "drovelith/ipc/request_type.hpp"
#include "drovelith/ipc/response_payload.hpp"
#include "drovelith/support/bounded_queue.hpp"
#include "drovelith/support/result.hpp"

namespace drovelith::ipc {

using OutgoingQueue = BoundedQueue<IPCMessage>;

class IPCSender {
 public:
  IPCSender(OutgoingQueue::Sender outgoing_tx, std::shared_ptr<PendingRequests> pending_requests,
            std::shared_ptr<std::atomic<bool>> connected);

  // Sends `request` to the editor and waits up to `timeout_ms` (0: 30 s) for its answer:
  //  - not connected: NotConnected, nothing built, registered or queued;
  //  - the request cannot be encoded, or its message would exceed the 8 MiB frame limit:
  //    SerializationError, nothing registered or queued;
  //  - the outgoing queue is closed: ConnectionFailed "Outgoing channel closed" (the entry is
  //    left for the sweep);
  //  - the entry is removed without an answer (sweep, replacement): ConnectionFailed
  //    "Response channel closed";
  //  - no answer within the limit: ReceiveTimeout, the entry removed first;
  //  - otherwise the answer unchanged, whatever its success, including the failed answers made
  //    by PendingRequests::fail_all with a reason code.
  // Waits for room while the queue is full. The handle's references are copied into the
  // operation, so the handle may go away before the operation completes.
  boost::asio::awaitable<Result<ResponsePayload, IPCError>> send_request(RequestType request,
                                                                        std::uint32_t timeout_ms) const&;
  // As above, for a handle made for the one exchange: its references move into the operation.
  boost::asio::awaitable<Result<ResponsePayload, IPCError>> send_request(RequestType request,
                                                                        std::uint32_t timeout_ms) &&;

 private:
  OutgoingQueue::Sender outgoing_tx_;
  std::shared_ptr<PendingRequests> pending_requests_;
  std::shared_ptr<std::atomic<bool>> connected_;
};

}  // namespace drovelith::ipc
