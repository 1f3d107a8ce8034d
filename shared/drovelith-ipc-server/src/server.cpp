#include "drovelith/ipc/server.hpp"

namespace drovelith::ipc {

IPCServer::IPCServer(std::string pipe_name, const SteadyClock& clock)
    : IPCServer(std::move(pipe_name), clock, OutgoingQueue::create(kOutgoingQueueCapacity, clock)) {}

IPCServer::IPCServer(std::string pipe_name, const SteadyClock& clock,
                     std::pair<OutgoingQueue::Sender, OutgoingQueue::Receiver> queue)
    : min_version(kDefaultMinVersion),
      transport(std::make_shared<PipeTransport>(std::move(pipe_name))),
      outgoing_tx(std::move(queue.first)),
      outgoing_rx(std::make_shared<Guarded<OutgoingQueue::Receiver>>(clock, std::move(queue.second))),
      broadcast_tx(IncomingBroadcast::create(kBroadcastCapacity, clock)),
      pending_requests(std::make_shared<PendingRequests>(clock)),
      pending_executions(std::make_shared<PendingExecutions>(clock)),
      connected(std::make_shared<std::atomic<bool>>(false)),
      last_heartbeat_ack(std::make_shared<RwGuarded<SteadyClock::time_point>>(clock.now())),
      running(std::make_shared<std::atomic<bool>>(false)),
      clock_(&clock) {}

boost::asio::awaitable<Result<ResponsePayload, IPCError>> IPCServer::send_request(RequestType request,
                                                                                 std::uint32_t timeout_ms) {
  // The sender's references are copied into the operation, so the temporary handle may go.
  return sender().send_request(std::move(request), timeout_ms);
}

IPCSender IPCServer::sender() const { return IPCSender(outgoing_tx, pending_requests, connected); }

IncomingBroadcast::Receiver IPCServer::subscribe() const { return broadcast_tx.subscribe(); }

boost::asio::awaitable<void> IPCServer::reset_for_session() {
  auto [tx, rx] = OutgoingQueue::create(kOutgoingQueueCapacity, *clock_);
  outgoing_tx = std::move(tx);
  outgoing_rx = std::make_shared<Guarded<OutgoingQueue::Receiver>>(*clock_, std::move(rx));
  // The channel of the earlier round closes for its subscribers once its reader lets go too.
  broadcast_tx = IncomingBroadcast::create(kBroadcastCapacity, *clock_);
  {
    auto ack = co_await last_heartbeat_ack->lock.async_write();
    if (ack) last_heartbeat_ack->value = clock_->now();
  }
  co_await pending_requests->fail_all(std::string(reason::kSessionReset));
  co_await pending_executions->fail_all(std::string(reason::kSessionReset));
}

}  // namespace drovelith::ipc
