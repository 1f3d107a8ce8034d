#include "drovelith/ipc/sender.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "drovelith/ipc/frame.hpp"
#include "drovelith/ipc/waiter.hpp"
#include "drovelith/support/handoff.hpp"

namespace drovelith::ipc {

namespace asio = boost::asio;

namespace {

using ExchangeResult = Result<ResponsePayload, IPCError>;

// An exchange's first step, up to the wait for its answer: the request built, its entry made and
// the message queued when the queue has room (the usual case). Not a coroutine, so that what it
// builds on the way stays out of the exchange's coroutine frame, which is made for every exchange.
struct Start {
  std::optional<IPCError> failed;              // the exchange ends with it
  std::shared_ptr<PendingRequests::Answer> entry;
  std::unique_ptr<IPCMessage> must_wait;       // the queue was full: to be sent once it has room
};

Start start_exchange(OutgoingQueue::Sender& outgoing_tx, PendingRequests& pending, const RequestType& request,
                     SteadyClock::duration limit) {
  auto built = IPCMessage::new_request(request);
  if (!built) return {IPCError{IPCError::SerializationError{std::move(built).error()}}, nullptr, nullptr};
  IPCMessage& message = built.value();  // moved from only once, into the queue
  // The writer would refuse the frame anyway, but only after the queue: refused there, the write
  // failure would mark a healthy link lost and fail every other waiter.
  if (message.encoded_size() > kMaxFrameLength) {
    return {IPCError{IPCError::SerializationError{CodecError::too_large(message.encoded_size(), kMaxFrameLength)}},
            nullptr, nullptr};
  }

  // The editor echoes the message id as the answer's request_id. Registering before queueing
  // means the answer always finds its waiter.
  Start start{std::nullopt, pending.enter(message.id, limit), nullptr};

  // Room in the queue (the usual case) takes the message inside the call; only a full queue
  // makes the sender wait, in FIFO order behind the others. A writer that waits for it is
  // resumed right here where it can be, so the request is on the pipe before this call returns.
  auto queued = outgoing_tx.try_send(std::move(message), Handoff::at_once);
  if (queued) return start;
  if (queued.error().error == WaitError::would_block) {
    start.must_wait = std::make_unique<IPCMessage>(std::move(queued.error().value));
  } else {
    // Closed: the entry stays in the table; its time-limit sweep removes it.
    start.failed.emplace(IPCError::ConnectionFailed{"Outgoing channel closed"});
  }
  return start;
}

// What the exchange returns for the answer's wait.
ExchangeResult answered(PendingRequests::AnswerResult&& answer) {
  if (answer) return std::move(answer).value();
  switch (answer.error()) {
    case WaitError::closed:
      return Err{IPCError{IPCError::ConnectionFailed{"Response channel closed"}}};
    case WaitError::timed_out:
      return Err{IPCError{IPCError::ReceiveTimeout{}}};
    default:
      return Err{cancelled_error()};
  }
}

// What a wait for room in the queue ended with, when it did not queue the message.
IPCError not_queued(WaitError error) {
  // Closed: the entry stays in the table; its time-limit sweep removes it.
  if (error == WaitError::closed) return IPCError::ConnectionFailed{"Outgoing channel closed"};
  return cancelled_error();
}

// Queues `message` once the queue has room, for an exchange that found it full; why it could not.
asio::awaitable<std::optional<IPCError>> queue_when_room(OutgoingQueue::Sender& outgoing_tx, PendingRequests& pending,
                                                         std::string_view key, std::unique_ptr<IPCMessage> message) {
  auto queued = co_await outgoing_tx.async_send(std::move(*message));
  if (queued) co_return std::nullopt;
  if (queued.error().error != WaitError::closed) pending.remove_now(key);
  co_return not_queued(queued.error().error);
}

// One request-response exchange on its own copies of the three handles. Its work is done in plain
// functions and it has one result of each kind, to keep its frame small.
asio::awaitable<ExchangeResult> exchange(OutgoingQueue::Sender outgoing_tx, std::shared_ptr<PendingRequests> pending,
                                         std::shared_ptr<std::atomic<bool>> connected, RequestType request,
                                         std::uint32_t timeout_ms) {
  const SteadyClock::duration limit = request_time_limit(timeout_ms);
  Start start = connected->load(std::memory_order_acquire)
                    ? start_exchange(outgoing_tx, *pending, request, limit)
                    : Start{IPCError{IPCError::NotConnected{}}, nullptr, nullptr};
  if (start.must_wait) {
    start.failed = co_await queue_when_room(outgoing_tx, *pending, start.entry->key(), std::move(start.must_wait));
  }
  if (start.failed) co_return Err{std::move(*start.failed)};
  // A time-out or a cancellation of the wait removes the entry itself.
  co_return answered(co_await pending->async_wait(start.entry, limit, asio::use_awaitable));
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
