#include "drovelith/ipc/pipe_transport.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "drovelith/ipc/frame.hpp"
#include "drovelith/ipc/waiter.hpp"

namespace drovelith::ipc {

namespace asio = boost::asio;

namespace {

IPCError failed(std::string text) { return IPCError::ConnectionFailed{std::move(text)}; }

}  // namespace

PipeTransport::ListenerFactory PipeTransport::platform_listeners() {
  return [](const PipeOptions& options) { return make_pipe_listener(options); };
}

PipeTransport::PipeTransport(std::string name, const SteadyClock& clock, ListenerFactory make_listener)
    : pipe_name(std::move(name)),
      listener(clock),
      reader(clock),
      writer(clock),
      clock_(clock),
      make_listener_(std::move(make_listener)) {}

bool PipeTransport::listening() const {
  std::lock_guard lk(live_mu_);
  return live_listener_ != nullptr;
}

asio::awaitable<Result<void, IPCError>> PipeTransport::start() {
  auto slot = co_await listener.mutex.async_lock();
  if (!slot) co_return Err{cancelled_error()};
  if (listener.value) co_return Result<void, IPCError>{};
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  PipeOptions options{ex, &clock_};
  std::shared_ptr<PipeListener> made = make_listener_ ? make_listener_(options) : nullptr;
  if (!made) co_return Err{failed("Failed to create listener: no pipe listener was made")};
  if (auto started = made->start(pipe_name); !started) co_return Err{failed(started.error().message())};
  listener.value = made;
  std::lock_guard lk(live_mu_);
  live_listener_ = std::move(made);
  co_return Result<void, IPCError>{};
}

asio::awaitable<Result<void, IPCError>> PipeTransport::accept() {
  auto slot = co_await listener.mutex.async_lock();
  if (!slot) co_return Err{cancelled_error()};
  if (!listener.value) co_return Err{failed("Listener not started")};
  std::shared_ptr<PipeListener> active = listener.value;
  auto accepted = co_await active->accept();
  if (!accepted) co_return Err{failed(accepted.error().message())};
  std::shared_ptr<PipeConnection> connection = std::move(accepted).value();

  const LinkId link = link_.load(std::memory_order_relaxed) + 1;
  std::shared_ptr<PipeConnection> replaced;
  {
    auto r = co_await reader.mutex.async_lock();
    auto w = co_await writer.mutex.async_lock();
    if (!r || !w) {
      connection->close();
      co_return Err{cancelled_error()};
    }
    reader.value.framed.reset();
    reader.value.framed.emplace(connection->reader(), connection->clock());
    reader.value.connection = connection;
    reader.value.link = link;
    writer.value.framed.reset();
    writer.value.framed.emplace(connection->writer(), connection->clock());
    writer.value.connection = connection;
    writer.value.link = link;
    std::lock_guard lk(live_mu_);
    replaced = std::exchange(live_connection_, connection);
    link_.store(link, std::memory_order_release);
    connected.store(true, std::memory_order_release);
  }
  // The listener slot is let go only now, so that a stop() that ended this wait finds the new
  // halves in place and removes them too.
  slot->unlock();
  // A connection whose halves were still in the slots is over: its peer sees the end now.
  if (replaced) replaced->close();
  co_return Result<void, IPCError>{};
}

asio::awaitable<Result<void, IPCError>> PipeTransport::send(const IPCMessage& message, std::optional<LinkId> link) {
  // Refused before anything is written, so the link itself stays usable.
  if (message.encoded_size() > kMaxFrameLength) {
    co_return Err{IPCError::SerializationError{CodecError::too_large(message.encoded_size(), kMaxFrameLength)}};
  }
  const std::vector<std::uint8_t> bytes = message.encode();
  auto slot = co_await writer.mutex.async_lock_for(kSlotLockLimit);
  if (!slot) {
    if (slot.error() != WaitError::timed_out) co_return Err{cancelled_error()};
    connected.store(false, std::memory_order_release);
    co_return Err{failed("Lock timeout")};
  }
  if (!writer.value.framed || (link && writer.value.link != *link)) {
    co_return Err{IPCError::NotConnected{}};
  }
  // Arguments are named first: g++ 12 destroys some temporaries of a co_await expression twice.
  const std::span<const std::uint8_t> frame(bytes);
  const std::optional<SteadyClock::duration> limit = std::chrono::duration_cast<SteadyClock::duration>(kSendFrameLimit);
  auto sent = co_await writer.value.framed->send(frame, limit);
  if (!sent) {
    connected.store(false, std::memory_order_release);
    co_return Err{failed(sent.error().message())};
  }
  co_return Result<void, IPCError>{};
}

asio::awaitable<Result<IPCMessage, IPCError>> PipeTransport::receive(std::uint32_t timeout_ms, std::optional<LinkId> link) {
  auto slot = co_await reader.mutex.async_lock_for(kSlotLockLimit);
  if (!slot) {
    if (slot.error() != WaitError::timed_out) co_return Err{cancelled_error()};
    co_return Err{IPCError::ReceiveTimeout{}};
  }
  if (!reader.value.framed || (link && reader.value.link != *link)) {
    co_return Err{IPCError::NotConnected{}};
  }
  const std::optional<SteadyClock::duration> limit = std::chrono::milliseconds(timeout_ms);
  auto frame = co_await reader.value.framed->receive(limit);
  if (!frame) {
    if (frame.error().kind() == ReceiveFailure::Kind::TimedOut) co_return Err{IPCError::ReceiveTimeout{}};
    connected.store(false, std::memory_order_release);
    co_return Err{failed(frame.error().message())};
  }
  auto message = IPCMessage::from_binary(*frame);
  if (!message) co_return Err{IPCError::SerializationError{std::move(message).error()}};
  co_return std::move(message).value();
}

asio::awaitable<void> PipeTransport::disconnect() {
  std::shared_ptr<PipeConnection> live;
  {
    std::lock_guard lk(live_mu_);
    live = std::move(live_connection_);
  }
  // Closing first ends a read or a write in progress, which frees its slot at once.
  if (live) live->close();
  auto r = co_await reader.mutex.async_lock();
  auto w = co_await writer.mutex.async_lock();
  if (r) {
    if (reader.value.connection) reader.value.connection->close();
    reader.value.framed.reset();
    reader.value.connection.reset();
    reader.value.link = kNoLink;
  }
  if (w) {
    if (writer.value.connection) writer.value.connection->close();
    writer.value.framed.reset();
    writer.value.connection.reset();
    writer.value.link = kNoLink;
  }
  connected.store(false, std::memory_order_release);
}

asio::awaitable<void> PipeTransport::stop() {
  std::shared_ptr<PipeListener> live;
  {
    std::lock_guard lk(live_mu_);
    live = std::move(live_listener_);
  }
  // An accept in progress holds the listener slot; stopping the listener ends it and frees the
  // slot, and releases the pipe's name at once.
  if (live) live->stop();
  co_await disconnect();
  auto slot = co_await listener.mutex.async_lock();
  if (!slot) co_return;
  if (listener.value) listener.value->stop();
  listener.value.reset();
  std::lock_guard lk(live_mu_);
  live_listener_.reset();
}

}  // namespace drovelith::ipc
