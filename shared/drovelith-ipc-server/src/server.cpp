#include "drovelith/ipc/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "connection_tasks.hpp"
#include "drovelith/ipc/stop_signal.hpp"
#include "drovelith/support/sleep.hpp"

namespace drovelith::ipc {

namespace asio = boost::asio;

namespace {

asio::awaitable<Result<void, IPCError>> accept_on(std::shared_ptr<PipeTransport> transport,
                                                  std::shared_ptr<std::atomic<bool>> connected,
                                                  std::shared_ptr<RwGuarded<SteadyClock::time_point>> last_heartbeat_ack,
                                                  const SteadyClock* clock) {
  auto accepted = co_await transport->accept();
  if (!accepted) co_return accepted;
  connected->store(true, std::memory_order_release);
  auto write = co_await last_heartbeat_ack->async_write();
  if (write) **write = clock->now();
  co_return Result<void, IPCError>{};
}

}  // namespace

IPCServer::IPCServer(std::string pipe_name, const SteadyClock& clock)
    : IPCServer(std::move(pipe_name), clock, OutgoingQueue::create(kOutgoingQueueCapacity, clock)) {}

IPCServer::IPCServer(std::string pipe_name, const SteadyClock& clock,
                     std::pair<OutgoingQueue::Sender, OutgoingQueue::Receiver> queue)
    : min_version(kDefaultMinVersion),
      transport(std::make_shared<PipeTransport>(std::move(pipe_name), clock)),
      outgoing_tx(std::move(queue.first)),
      outgoing_rx(std::make_shared<Guarded<OutgoingQueue::Receiver>>(clock, std::move(queue.second))),
      broadcast_tx(IncomingBroadcast::create(kBroadcastCapacity, clock)),
      pending_requests(std::make_shared<PendingRequests>(clock)),
      pending_executions(std::make_shared<PendingExecutions>(clock)),
      connected(std::make_shared<std::atomic<bool>>(false)),
      last_heartbeat_ack(std::make_shared<RwGuarded<SteadyClock::time_point>>(clock.now())),
      running(std::make_shared<std::atomic<bool>>(false)),
      clock_(&clock),
      tasks_(std::make_shared<detail::TaskGate>()) {
  transport->share_served_flag(connected);
}

boost::asio::awaitable<Result<ResponsePayload, IPCError>> IPCServer::send_request(RequestType request,
                                                                                 std::uint32_t timeout_ms) {
  // The temporary handle's references move into the operation.
  return sender().send_request(std::move(request), timeout_ms);
}

IPCSender IPCServer::sender() const { return IPCSender(outgoing_tx, pending_requests, connected); }

IncomingBroadcast::Receiver IPCServer::subscribe() const { return broadcast_tx.subscribe(); }

boost::asio::awaitable<void> IPCServer::reset_for_session() {
  // Whatever is left of the earlier connection's tasks must not act on this round.
  co_await end_tasks();
  auto [tx, rx] = OutgoingQueue::create(kOutgoingQueueCapacity, *clock_);
  outgoing_tx = std::move(tx);
  outgoing_rx = std::make_shared<Guarded<OutgoingQueue::Receiver>>(*clock_, std::move(rx));
  // The channel of the earlier round closes for its subscribers once its reader lets go too.
  broadcast_tx = IncomingBroadcast::create(kBroadcastCapacity, *clock_);
  {
    auto ack = co_await last_heartbeat_ack->async_write();
    if (ack) **ack = clock_->now();
  }
  co_await pending_requests->fail_all(std::string(reason::kSessionReset));
  co_await pending_executions->fail_all(std::string(reason::kSessionReset));
}

asio::awaitable<Result<void, IPCError>> IPCServer::start_async() { return transport->start(); }

asio::awaitable<Result<void, IPCError>> IPCServer::accept_connection() const {
  // Not a coroutine itself: the references are copied now, while the caller holds the mutex.
  return accept_on(transport, connected, last_heartbeat_ack, clock_);
}

asio::awaitable<void> IPCServer::start_tasks() {
  // The tasks run on the connection's strand, where its reads and writes start and complete, so
  // a read or a write costs no trip between executors; without a connection, on a strand of
  // their own, which their time limits rely on as well.
  const asio::any_io_executor own = co_await asio::this_coro::executor;
  const asio::any_io_executor ex = transport->link_executor().value_or(asio::any_io_executor(asio::make_strand(own)));
  auto generation = std::make_shared<detail::TaskGeneration>(transport->current_link());
  {
    auto write = co_await tasks_->lock.async_write();
    if (tasks_->current) tasks_->current->stop.stop();
    tasks_->current = generation;
  }
  running->store(true, std::memory_order_release);
  const detail::TaskCommon common{tasks_, generation, clock_};
  detail::WriterRefs writer{outgoing_rx, running, connected, transport, pending_requests};
  detail::ReaderRefs reader{min_version,   running,      transport,          pending_requests, pending_executions,
                            broadcast_tx, last_heartbeat_ack, outgoing_tx, connected};
  detail::HeartbeatRefs heartbeat{running, outgoing_tx, connected, pending_requests, last_heartbeat_ack,
                                  pending_executions};
  asio::co_spawn(ex, detail::writer_task(common, std::move(writer)), asio::detached);
  asio::co_spawn(ex, detail::reader_task(common, std::move(reader)), asio::detached);
  asio::co_spawn(ex, detail::heartbeat_task(common, std::move(heartbeat)), asio::detached);
}

asio::awaitable<void> IPCServer::stop() {
  running->store(false, std::memory_order_release);
  connected->store(false, std::memory_order_release);
  co_await end_tasks();
  co_await pending_executions->fail_all(std::string(reason::kServerStopped));
  // Gives the writer and the reader time to notice; waiting requests stay for the next reset.
  auto paused = co_await sleep_for(*clock_, kStopPause);
  (void)paused;
  co_await transport->stop();
}

bool IPCServer::is_connected() const { return connected->load(std::memory_order_acquire); }

asio::awaitable<void> IPCServer::disconnect() {
  co_await transport->disconnect();
  connected->store(false, std::memory_order_release);
}

asio::awaitable<void> IPCServer::end_tasks() {
  auto write = co_await tasks_->lock.async_write();
  if (!tasks_->current) co_return;
  tasks_->current->stop.stop();
  tasks_->current.reset();
}

}  // namespace drovelith::ipc
