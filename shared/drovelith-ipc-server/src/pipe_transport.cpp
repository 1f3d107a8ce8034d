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

// Closes a slot's connection and leaves the slot holding none.
template <class Slot>
void empty_slot(Slot& slot) {
  if (slot.connection) slot.connection->close();
  slot.framed.reset();
  slot.connection.reset();
  slot.link = PipeTransport::kNoLink;
}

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
  auto slot = co_await listener.async_lock();
  if (!slot) co_return Err{cancelled_error()};
  if (**slot) co_return Result<void, IPCError>{};
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  PipeOptions options{ex, &clock_};
  std::shared_ptr<PipeListener> made = make_listener_ ? make_listener_(options) : nullptr;
  if (!made) co_return Err{failed("Failed to create listener: no pipe listener was made")};
  if (auto started = made->start(pipe_name); !started) co_return Err{failed(started.error().message())};
  **slot = made;
  std::lock_guard lk(live_mu_);
  live_listener_ = std::move(made);
  co_return Result<void, IPCError>{};
}

asio::awaitable<Result<void, IPCError>> PipeTransport::accept() {
  auto slot = co_await listener.async_lock();
  if (!slot) co_return Err{cancelled_error()};
  if (!**slot) co_return Err{failed("Listener not started")};
  std::shared_ptr<PipeListener> active = **slot;
  auto accepted = co_await active->accept();
  if (!accepted) co_return Err{failed(accepted.error().message())};
  std::shared_ptr<PipeConnection> connection = std::move(accepted).value();

  const LinkId link = link_.load(std::memory_order_relaxed) + 1;
  std::shared_ptr<PipeConnection> replaced;
  {
    auto r = co_await reader.async_lock();
    auto w = co_await writer.async_lock();
    if (!r || !w) {
      connection->close();
      co_return Err{cancelled_error()};
    }
    ReaderSlot& read_half = **r;
    read_half.framed.reset();
    read_half.framed.emplace(connection->reader(), connection->clock());
    read_half.connection = connection;
    read_half.link = link;
    WriterSlot& write_half = **w;
    write_half.framed.reset();
    write_half.framed.emplace(connection->writer(), connection->clock());
    write_half.connection = connection;
    write_half.link = link;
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
  // The whole frame in one buffer, written in one piece.
  auto encoded = message.encode_frame();
  if (!encoded) co_return Err{IPCError::SerializationError{std::move(encoded).error()}};
  const std::vector<std::uint8_t> bytes = std::move(encoded).value();
  auto slot = co_await writer.async_lock_for(kSlotLockLimit);
  if (!slot) {
    if (slot.error() != WaitError::timed_out) co_return Err{cancelled_error()};
    connected.store(false, std::memory_order_release);
    co_return Err{failed("Lock timeout")};
  }
  WriterSlot& half = **slot;
  if (!half.framed || (link && half.link != *link)) {
    co_return Err{IPCError::NotConnected{}};
  }
  // Arguments are named first: g++ 12 destroys some temporaries of a co_await expression twice.
  const std::span<const std::uint8_t> frame(bytes);
  const std::optional<SteadyClock::duration> limit = std::chrono::duration_cast<SteadyClock::duration>(kSendFrameLimit);
  auto sent = co_await half.framed->send_frame(frame, limit);
  if (!sent) {
    connected.store(false, std::memory_order_release);
    co_return Err{failed(sent.error().message())};
  }
  co_return Result<void, IPCError>{};
}

std::optional<asio::any_io_executor> PipeTransport::link_executor() const {
  std::lock_guard lk(live_mu_);
  if (!live_connection_) return std::nullopt;
  return live_connection_->executor();
}

asio::awaitable<Result<IPCMessage, IPCError>> PipeTransport::receive(std::uint32_t timeout_ms, std::optional<LinkId> link) {
  auto frame = co_await receive_frame(timeout_ms, link);
  if (!frame) co_return Err{std::move(frame).error()};
  auto message = IPCMessage::from_binary(*frame);
  if (!message) co_return Err{IPCError::SerializationError{std::move(message).error()}};
  co_return std::move(message).value();
}

asio::awaitable<Result<Frame, IPCError>> PipeTransport::receive_frame(std::uint32_t timeout_ms,
                                                                      std::optional<LinkId> link) {
  auto slot = co_await reader.async_lock_for(kSlotLockLimit);
  if (!slot) {
    if (slot.error() != WaitError::timed_out) co_return Err{cancelled_error()};
    co_return Err{IPCError::ReceiveTimeout{}};
  }
  ReaderSlot& half = **slot;
  if (!half.framed || (link && half.link != *link)) {
    co_return Err{IPCError::NotConnected{}};
  }
  const std::optional<SteadyClock::duration> limit = std::chrono::milliseconds(timeout_ms);
  auto frame = co_await half.framed->receive(limit);
  if (!frame) {
    if (frame.error().kind() == ReceiveFailure::Kind::TimedOut) co_return Err{IPCError::ReceiveTimeout{}};
    connected.store(false, std::memory_order_release);
    co_return Err{failed(frame.error().message())};
  }
  co_return std::move(frame).value();
}

asio::awaitable<void> PipeTransport::disconnect() {
  std::shared_ptr<PipeConnection> live;
  {
    std::lock_guard lk(live_mu_);
    live = std::move(live_connection_);
  }
  // Closing first ends a read or a write in progress, which frees its slot at once.
  if (live) live->close();
  auto r = co_await reader.async_lock();
  auto w = co_await writer.async_lock();
  if (r) empty_slot(**r);
  if (w) empty_slot(**w);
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
  auto slot = co_await listener.async_lock();
  if (!slot) co_return;
  std::shared_ptr<PipeListener>& held = **slot;
  if (held) held->stop();
  held.reset();
  std::lock_guard lk(live_mu_);
  live_listener_.reset();
}

}  // namespace drovelith::ipc
