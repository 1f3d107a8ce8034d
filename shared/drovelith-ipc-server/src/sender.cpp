#include "drovelith/ipc/sender.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <utility>

#include "drovelith/ipc/frame.hpp"
#include "drovelith/ipc/waiter.hpp"
#include "drovelith/support/handoff.hpp"

namespace drovelith::ipc {

namespace asio = boost::asio;

namespace {

using ExchangeResult = Result<ResponsePayload, IPCError>;

// One request-response exchange on its own copies of the three handles.
asio::awaitable<ExchangeResult> exchange(OutgoingQueue::Sender outgoing_tx, std::shared_ptr<PendingRequests> pending,
                                         std::shared_ptr<std::atomic<bool>> connected, RequestType request,
                                         std::uint32_t timeout_ms) {
  if (!connected->load(std::memory_order_acquire)) co_return Err{IPCError{IPCError::NotConnected{}}};
  const SteadyClock::duration limit = request_time_limit(timeout_ms);

  auto built = IPCMessage::new_request(std::move(request));
  if (!built) co_return Err{IPCError{IPCError::SerializationError{std::move(built).error()}}};
  IPCMessage message = std::move(built).value();
  // The writer would refuse the frame anyway, but only after the queue: refused there, the write
  // failure would mark a healthy link lost and fail every other waiter.
  if (message.encoded_size() > kMaxFrameLength) {
    co_return Err{IPCError{IPCError::SerializationError{CodecError::too_large(message.encoded_size(), kMaxFrameLength)}}};
  }

  // The editor echoes the message id as the answer's request_id. Registering before queueing
  // means the answer always finds its waiter.
  std::string key = message.id;
  std::shared_ptr<PendingRequests::Answer> entry = pending->enter(key, limit);

  // Room in the queue (the usual case) takes the message inside the call; only a full queue
  // makes the sender wait, in FIFO order behind the others. A writer that waits for it is
  // resumed right here where it can be, so the request is on the pipe before this call returns.
  auto queued = outgoing_tx.try_send(std::move(message), Handoff::at_once);
  if (!queued && queued.error().error == WaitError::would_block) {
    message = std::move(queued.error().value);
    queued = co_await outgoing_tx.async_send(std::move(message));
  }
  if (!queued) {
    if (queued.error().error == WaitError::closed) {
      // The entry stays in the table; its time-limit sweep removes it.
      co_return Err{IPCError{IPCError::ConnectionFailed{"Outgoing channel closed"}}};
    }
    pending->remove_now(key);
    co_return Err{cancelled_error()};
  }

  // A time-out or a cancellation of the wait removes the entry itself.
  auto answer = co_await pending->async_wait(entry, limit, asio::use_awaitable);
  if (answer) co_return std::move(answer).value();
  switch (answer.error()) {
    case WaitError::closed:
      co_return Err{IPCError{IPCError::ConnectionFailed{"Response channel closed"}}};
    case WaitError::timed_out:
      co_return Err{IPCError{IPCError::ReceiveTimeout{}}};
    default:
      co_return Err{cancelled_error()};
  }
}

}  // namespace

IPCSender::IPCSender(OutgoingQueue::Sender outgoing_tx, std::shared_ptr<PendingRequests> pending_requests,
                     std::shared_ptr<std::atomic<bool>> connected)
    : outgoing_tx_(std::move(outgoing_tx)),
      pending_requests_(std::move(pending_requests)),
      connected_(std::move(connected)) {}

asio::awaitable<ExchangeResult> IPCSender::send_request(RequestType request, std::uint32_t timeout_ms) const& {
  return exchange(outgoing_tx_, pending_requests_, connected_, std::move(request), timeout_ms);
}

asio::awaitable<ExchangeResult> IPCSender::send_request(RequestType request, std::uint32_t timeout_ms) && {
  return exchange(std::move(outgoing_tx_), std::move(pending_requests_), std::move(connected_), std::move(request),
                  timeout_ms);
}

}  // namespace drovelith::ipc
