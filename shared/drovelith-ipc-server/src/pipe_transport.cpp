#include "drovelith/ipc/pipe_transport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "drovelith/ipc/event_type.hpp"
#include "drovelith/ipc/frame.hpp"
#include "drovelith/ipc/waiter.hpp"
#include "drovelith/support/blocking_work.hpp"
#include "drovelith/support/oneshot.hpp"

namespace drovelith::ipc {

namespace asio = boost::asio;

namespace {

IPCError failed(std::string text) { return IPCError::ConnectionFailed{std::move(text)}; }

// The most of send_now's buffer kept between frames: requests and events are far smaller.
constexpr std::size_t kKeptFrameBytes = 64 * 1024;

// Closes a slot's connection and leaves the slot holding none.
template <class Slot>
void empty_slot(Slot& slot) {
  if (slot.connection) slot.connection->close();
  slot.framed.reset();
  slot.connection.reset();
  slot.link = PipeTransport::kNoLink;
}

using Arrival = Result<std::shared_ptr<PipeConnection>, ListenerError>;

// Tells a client that the bridge is taken, reads what it sent meanwhile (a Unix socket closed
// with unread bytes resets its peer, which would end its stream with an error instead of the
// reason), and closes it. Bounded: a second for the write, a second for the reading.
asio::awaitable<void> refuse_client(std::shared_ptr<PipeConnection> client) {
  const SteadyClock& clock = client->clock();
  auto message = IPCMessage::new_event(
      EventType::VersionCheckResult{false, std::nullopt, std::string(kBridgeBusyText)});
  std::optional<FrameBytes> bytes;
  if (message) {
    if (auto framed = message->encode_frame()) bytes = std::move(framed).value();
  }
  if (bytes) {
    FramedWriter writer(client->writer(), clock);
    const std::span<const std::uint8_t> frame(*bytes);
    const std::optional<SteadyClock::duration> limit = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::seconds(1));
    auto sent = co_await writer.send_frame(frame, limit);
    if (sent) {
      const auto reader = client->reader();
      const SteadyClock::time_point until = clock.now() + std::chrono::seconds(1);
      for (;;) {
        // A pause of 100 ms without bytes ends the reading: the client waits for an answer.
        const SteadyClock::time_point now = clock.now();
        if (now >= until) break;
        const Deadline deadline = std::min(until, now + std::chrono::milliseconds(100));
        auto got = co_await reader->read_held(64 * 1024, deadline);
        if (!got || got->status != StreamStatus::Done) break;
      }
    }
  }
  client->close();
}

}  // namespace

// The door's state, shared with its task and the hold timers.
struct PipeTransport::Door {
  // A client held for the next accept, and the end whose drop tells its timer it was taken. The
  // timer's task owns the client, so that it goes with the runtime's tasks, before the runtime's
  // strands, also when the transport outlives the runtime.
  struct Held {
    std::weak_ptr<PipeConnection> client;
    Oneshot<std::monostate>::Sender taken;
  };

  explicit Door(const SteadyClock& c) : clock(c) {}

  // What to do with a client the listener handed over; runs the door's rules under `mu`.
  void arrive(std::shared_ptr<PipeConnection> client) {
    std::unique_lock lk(mu);
    while (taker) {
      Oneshot<Arrival>::Sender to = std::move(*taker);
      taker.reset();
      taker_of.reset();
      auto given = to.send(Arrival(client));
      if (given.ok()) {
        handing = true;
        return;
      }
      // That accept was given up; the client goes on to the rules below.
    }
    const bool busy = handing || (link_up && (!served || served->load(std::memory_order_acquire)));
    if (busy || !held.empty()) {
      lk.unlock();
      const asio::any_io_executor ex = client->executor();
      asio::co_spawn(ex, refuse_client(std::move(client)), asio::detached);
      return;
    }
    auto [tx, rx] = Oneshot<std::monostate>::create(clock);
    held.push_back(Held{client, std::move(tx)});
    lk.unlock();
    const asio::any_io_executor ex = client->executor();
    asio::co_spawn(ex, hold_limit(shared_from_this_door, std::move(client), std::move(rx)), asio::detached);
  }

  // Refuses `client` after kHeldClientLimit unless an accept took it first.
  static asio::awaitable<void> hold_limit(std::weak_ptr<Door> weak, std::shared_ptr<PipeConnection> client,
                                          Oneshot<std::monostate>::Receiver taken) {
    auto waited = co_await taken.async_receive_for(kHeldClientLimit);
    if (waited.ok() || waited.error() != WaitError::timed_out) co_return;
    if (auto door = weak.lock()) {
      std::unique_lock lk(door->mu);
      auto it = std::find_if(door->held.begin(), door->held.end(),
                             [&](const Held& h) { return h.client.lock() == client; });
      if (it == door->held.end()) co_return;
      door->held.erase(it);
    }
    co_await refuse_client(std::move(client));
  }

  // The door's task: takes every client of `listener` until the listener fails or is stopped.
  static asio::awaitable<void> watch(std::shared_ptr<Door> door, std::shared_ptr<PipeListener> listener) {
    for (;;) {
      auto got = co_await listener->accept();
      if (got) {
        door->arrive(std::move(got).value());
        continue;
      }
      std::unique_lock lk(door->mu);
      // Only an accept on this listener is told: a later listener's accept waits on.
      std::optional<Oneshot<Arrival>::Sender> to;
      if (door->taker && door->taker_of == listener) {
        to = std::move(door->taker);
        door->taker.reset();
        door->taker_of.reset();
      }
      if (door->listener == listener) {
        door->watching = false;
        if (!to) door->ended = got.error();
      }
      lk.unlock();
      if (to) (void)to->send(Arrival(Err{got.error()}));
      co_return;
    }
  }

  // Starts the door on `active` unless it watches it already. REQUIRES: `mu` held.
  void watch_locked(const std::shared_ptr<PipeListener>& active, const asio::any_io_executor& ex) {
    if (listener == active && watching) return;
    listener = active;
    watching = true;
    ended.reset();
    asio::co_spawn(ex, watch(shared_from_this_door.lock(), active), asio::detached);
  }

  const SteadyClock& clock;
  std::weak_ptr<Door> shared_from_this_door;  // set once, right after creation
  mutable std::mutex mu;
  std::shared_ptr<PipeListener> listener;  // the listener the door watches, or watched last
  bool watching = false;                   // its task runs
  std::optional<ListenerError> ended;      // why it ended, while no accept has been told
  std::optional<Oneshot<Arrival>::Sender> taker;  // the accept that waits
  std::shared_ptr<PipeListener> taker_of;         // the listener it waits on
  std::deque<Held> held;                          // at most one
  bool link_up = false;                           // the transport's connected
  bool handing = false;  // a client is on its way to an accept that has not yet put it in place
  std::shared_ptr<std::atomic<bool>> served;      // the server's connected, when shared
};

PipeTransport::ListenerFactory PipeTransport::platform_listeners() {
  return [](const PipeOptions& options) { return make_pipe_listener(options); };
}

PipeTransport::PipeTransport(std::string name, const SteadyClock& clock, ListenerFactory make_listener)
    : pipe_name(std::move(name)),
      listener(clock),
      reader(clock),
      writer(clock),
      clock_(clock),
      make_listener_(std::move(make_listener)),
      door_(std::make_shared<Door>(clock)) {
  door_->shared_from_this_door = door_;
}

PipeTransport::~PipeTransport() {
  std::shared_ptr<PipeListener> live;
  std::shared_ptr<PipeConnection> connection;
  {
    std::lock_guard lk(live_mu_);
    live = std::move(live_listener_);
    connection = std::move(live_connection_);
  }
  if (live) live->stop();
  if (connection) connection->close();
  std::deque<Door::Held> held;
  {
    std::lock_guard lk(door_->mu);
    held = std::move(door_->held);
  }
  for (auto& h : held) {
    if (auto client = h.client.lock()) client->close();
  }
}

void PipeTransport::share_served_flag(std::shared_ptr<std::atomic<bool>> served) {
  std::lock_guard lk(door_->mu);
  door_->served = std::move(served);
}

void PipeTransport::set_connected(bool up) {
  std::lock_guard lk(door_->mu);
  connected.store(up, std::memory_order_release);
  door_->link_up = up;
  if (!up) door_->handing = false;
}

std::size_t PipeTransport::held_clients() const {
  std::lock_guard lk(door_->mu);
  return door_->held.size();
}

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
  // Making the OS listener waits for the disk and the network stack (the runtime folder, the
  // probe of a stale socket, the bind): on the blocking pool, never on a runtime thread.
  auto started = co_await run_blocking([&] { return made->start(pipe_name); });
  if (!started) co_return Err{failed(started.error().message())};
  **slot = made;
  {
    std::lock_guard lk(door_->mu);
    door_->watch_locked(made, ex);
  }
  std::lock_guard lk(live_mu_);
  live_listener_ = std::move(made);
  co_return Result<void, IPCError>{};
}

asio::awaitable<Result<void, IPCError>> PipeTransport::accept() {
  auto slot = co_await listener.async_lock();
  if (!slot) co_return Err{cancelled_error()};
  if (!**slot) co_return Err{failed("Listener not started")};
  std::shared_ptr<PipeListener> active = **slot;
  // The door takes the clients; a held one is served at once, else this accept waits for it.
  std::optional<Arrival> arrival;
  std::optional<Oneshot<Arrival>::Receiver> waiting;
  {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    std::lock_guard lk(door_->mu);
    std::shared_ptr<PipeConnection> held;
    while (!held && !door_->held.empty()) {
      held = door_->held.front().client.lock();
      door_->held.pop_front();  // drops its timer's sender: the timer ends
    }
    if (held) {
      arrival.emplace(std::move(held));
      door_->handing = true;
    } else if (door_->listener == active && !door_->watching && door_->ended) {
      arrival.emplace(Err{*door_->ended});
      door_->ended.reset();
    } else {
      door_->watch_locked(active, ex);
      auto [tx, rx] = Oneshot<Arrival>::create(clock_);
      door_->taker.emplace(std::move(tx));
      door_->taker_of = active;
      waiting.emplace(std::move(rx));
    }
  }
  if (waiting) {
    auto got = co_await waiting->async_receive();
    if (!got) co_return Err{cancelled_error()};
    arrival.emplace(std::move(got).value());
  }
  if (!arrival->ok()) co_return Err{failed(arrival->error().message())};
  std::shared_ptr<PipeConnection> connection = std::move(*arrival).value();

  const LinkId link = link_.load(std::memory_order_relaxed) + 1;
  std::shared_ptr<PipeConnection> replaced;
  {
    auto r = co_await reader.async_lock();
    auto w = co_await writer.async_lock();
    if (!r || !w) {
      connection->close();
      std::lock_guard lk(door_->mu);
      door_->handing = false;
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
    // Under the door's lock, so that a newcomer from now on finds this editor served.
    std::lock_guard door_lk(door_->mu);
    connected.store(true, std::memory_order_release);
    door_->link_up = true;
    door_->handing = false;
    if (door_->served) door_->served->store(true, std::memory_order_release);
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
  const FrameBytes bytes = std::move(encoded).value();
  // A free slot (the usual case) is taken without a trip through a coroutine of its own.
  auto slot = writer.try_lock();
  if (!slot) slot = co_await writer.async_lock_for(kSlotLockLimit);
  if (!slot) {
    if (slot.error() != WaitError::timed_out) co_return Err{cancelled_error()};
    set_connected(false);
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
    set_connected(false);
    co_return Err{failed(sent.error().message())};
  }
  co_return Result<void, IPCError>{};
}

PipeTransport::SendNowResult PipeTransport::send_now(const IPCMessage& message, LinkId link) {
  if (message.encoded_size() > kMaxFrameLength) return {};
  auto slot = writer.try_lock();
  if (!slot) return {};
  WriterSlot& half = **slot;
  if (!half.framed || half.link != link || half.framed->broken()) return {};
  FrameBytes& bytes = half.scratch;
  if (!message.encode_frame_into(bytes)) return {};
  const std::optional<std::size_t> sent = half.framed->send_frame_now(std::span<const std::uint8_t>(bytes));
  if (sent && *sent < bytes.size()) {
    // The rest goes out from the buffer itself; the next frame gets a new one.
    return {SendNow::partial, send_rest(std::move(slot).value(), std::exchange(bytes, FrameBytes()), *sent)};
  }
  // A large frame's buffer is not held on to, whether it went out or not.
  if (bytes.capacity() > kKeptFrameBytes) FrameBytes().swap(bytes);
  if (!sent) return {};
  return {SendNow::sent, {}};
}

asio::awaitable<Result<void, IPCError>> PipeTransport::send_rest(Guarded<WriterSlot>::Guard slot, FrameBytes bytes,
                                                                 std::size_t sent) {
  const std::span<const std::uint8_t> frame(bytes);
  const std::optional<SteadyClock::duration> limit = std::chrono::duration_cast<SteadyClock::duration>(kSendFrameLimit);
  auto rest = co_await (*slot).framed->send_rest(frame, sent, limit);
  if (!rest) {
    set_connected(false);
    co_return Err{failed(rest.error().message())};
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
  auto slot = reader.try_lock();
  if (!slot) slot = co_await reader.async_lock_for(kSlotLockLimit);
  if (!slot) {
    if (slot.error() != WaitError::timed_out) co_return Err{cancelled_error()};
    co_return Err{IPCError::ReceiveTimeout{}};
  }
  ReaderSlot& half = **slot;
  if (!half.framed || (link && half.link != *link)) {
    co_return Err{IPCError::NotConnected{}};
  }
  // FramedReader::receive's loop, run here: one coroutine less per frame.
  FramedReader& framed = *half.framed;
  const Deadline deadline = framed.deadline_after(std::chrono::milliseconds(timeout_ms));
  std::optional<Result<Frame, ReceiveFailure>> ready = framed.buffered();
  while (!ready) {
    auto read = co_await framed.read_more(deadline);
    if (auto failed = framed.took(std::move(read))) ready.emplace(Err{std::move(*failed)});
    else ready = framed.buffered();
  }
  Result<Frame, ReceiveFailure>& frame = *ready;
  if (!frame) {
    if (frame.error().kind() == ReceiveFailure::Kind::TimedOut) co_return Err{IPCError::ReceiveTimeout{}};
    set_connected(false);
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
  set_connected(false);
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
  {
    std::lock_guard lk(door_->mu);
    door_->listener.reset();
    door_->watching = false;
    door_->ended.reset();
  }
  co_await disconnect();
  auto slot = co_await listener.async_lock();
  if (!slot) co_return;
  std::shared_ptr<PipeListener>& held = **slot;
  if (held) held->stop();
  held.reset();
  {
    // No accept is in progress now (the slot is ours): a taker left is one that was given up.
    // Nothing of the listener may outlive the stop, which may be the runtime's last act.
    std::lock_guard door_lk(door_->mu);
    door_->taker.reset();
    door_->taker_of.reset();
  }
  std::lock_guard lk(live_mu_);
  live_listener_.reset();
}

}  // namespace drovelith::ipc
