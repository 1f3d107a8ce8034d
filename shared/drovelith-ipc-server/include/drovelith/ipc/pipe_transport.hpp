#pragma once
// PipeTransport: the named-pipe end point of the bridge, shared by the server object and its
// connection tasks. It holds three slots, each behind its own asynchronous mutex: the pipe
// listener (present from a successful start until stop), and the reading and writing halves of
// the accepted connection, each wrapped in the bridge's framing (present while a client is
// connected). The full pipe path is "\\.\pipe\" followed by pipe_name.
//
// Every accepted connection gets a new link number. The connection tasks pass the number of
// the connection they serve to send() and receive(), so that a task of an earlier connection
// can never read or write the halves of a later one: for it the slot counts as empty.
//
// Failures are IPCError values with the texts the session and the pages see:
//   start    ConnectionFailed "Invalid name: " + the name error
//            ConnectionFailed "Failed to create listener: " + the system's text (also when the
//            pipe's access rule cannot be built: the pipe is never created without it)
//   accept   ConnectionFailed "Listener not started" | "Accept failed: " + the error text
//   send     SerializationError (the message is longer than a frame; nothing is written),
//            ConnectionFailed "Lock timeout" | "Send timeout" | "Send failed: " + the error
//            text, NotConnected
//   receive  ReceiveTimeout, NotConnected, ConnectionFailed "Connection closed" |
//            "Receive error: " + the error text, SerializationError (a frame that is not a
//            message)
//
// One editor at a time, and nobody left waiting unanswered. Once a listener exists, one task of
// the transport (the door) takes every client that connects, instead of leaving it in the
// system's queue until the listener goes:
//  - while an accept waits, the client is handed to it;
//  - while an accepted editor is served (its link up and the served flag, the server's
//    connected, set), the newcomer is sent a VersionCheckResult {compatible false, message
//    kBridgeBusyText} and closed at once;
//  - otherwise (no accept yet, or the served link is gone and its round is ending) one newcomer
//    is held for the next accept, for at most kHeldClientLimit, and then refused in the same
//    way; one that comes while another is held is refused at once.
// A held client outlives stop(), so that the round after the stop serves it.
//
// Thread-safety: every operation may be called from any task on any thread. The slots' locks
// serialise their users: accept holds the listener slot for its whole wait, one send holds the
// writer slot and one receive the reader slot at a time. connected is atomic.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "drovelith/ipc/framed_stream.hpp"
#include "drovelith/support/guarded.hpp"
#include "drovelith/ipc/ipc_error.hpp"
#include "drovelith/ipc/ipc_message.hpp"
#include "drovelith/ipc/pipe_listener.hpp"
#include "drovelith/ipc/pipe_platform.hpp"
#include "drovelith/support/result.hpp"
#include "drovelith/support/steady_clock.hpp"

namespace drovelith::ipc {

// Time limits of the transport's operations.
inline constexpr std::chrono::seconds kSlotLockLimit{5};   // obtaining the reading or writing half
inline constexpr std::chrono::seconds kSendFrameLimit{5};  // writing and flushing one frame
// How long a client that came while the bridge was taken is held for the next accept.
inline constexpr std::chrono::seconds kHeldClientLimit{10};
// What an editor that connects while another is served is told before it is closed.
inline constexpr const char* kBridgeBusyText =
    "Another editor is already connected to Drovelith. Only one editor can be connected at a time: "
    "close the other editor, or wait until it disconnects, then connect again.";

struct PipeTransport {
  // Makes the OS listener; the platform's by default. One that returns null fails the start.
  using ListenerFactory = std::function<std::unique_ptr<PipeListener>(const PipeOptions&)>;
  // The number of one accepted connection, from 1 on; 0 stands for none.
  using LinkId = std::uint64_t;
  static constexpr LinkId kNoLink = 0;

  // The halves of the accepted connection with the link they belong to.
  struct ReaderSlot {
    std::optional<FramedReader> framed;
    std::shared_ptr<PipeConnection> connection;
    LinkId link = kNoLink;
  };
  struct WriterSlot {
    std::optional<FramedWriter> framed;
    std::shared_ptr<PipeConnection> connection;
    LinkId link = kNoLink;
    FrameBytes scratch;  // send_now's frame, kept for the next one while it is small
  };

  // The listeners of the platform this program runs on: make_pipe_listener (Unix-domain
  // sockets on Linux, named pipes on Windows).
  static ListenerFactory platform_listeners();

  // `clock` times the slots' locks and the connections' deadlines and must outlive the
  // transport and every connection it accepts.
  explicit PipeTransport(std::string name, const SteadyClock& clock = system_steady_clock(),
                         ListenerFactory make_listener = platform_listeners());
  PipeTransport(const PipeTransport&) = delete;
  PipeTransport& operator=(const PipeTransport&) = delete;
  // Removes the listener, which ends the door, and closes a held client.
  ~PipeTransport();

  // The flag that says whether the accepted editor is served (the server's connected): a
  // newcomer is refused while it and the link are up, and held while the link is up but the
  // flag is clear. The transport sets it when it hands a client over. Without one, the link
  // alone decides. REQUIRES: called before start().
  void share_served_flag(std::shared_ptr<std::atomic<bool>> served);

  // Creates the listener unless one exists (then nothing happens and the result is success).
  // The listener is made on the blocking pool (blocking_work.hpp); it and the connections it
  // accepts run their I/O on the calling coroutine's executor, whose context must outlive the
  // transport.
  boost::asio::awaitable<Result<void, IPCError>> start();

  // Waits, without a time limit and holding the listener slot, for one client (a held one is
  // taken at once). On success puts its halves into the reader and writer slots (closing a
  // connection that was still there), starts a new link and sets connected. stop() ends a wait
  // in progress ("Accept failed: ").
  boost::asio::awaitable<Result<void, IPCError>> accept();

  // Writes `message` as one frame: the writer slot within 5 s, the frame within 5 s. Every
  // failure but SerializationError and NotConnected clears connected. With a `link`, a slot
  // that holds another link counts as empty; without one the current connection is used.
  boost::asio::awaitable<Result<void, IPCError>> send(const IPCMessage& message,
                                                      std::optional<LinkId> link = std::nullopt);

  // What send_now did with a message.
  enum class SendNow {
    not_now,  // nothing: send() must do it, or report why it cannot
    sent,     // the whole frame went out
    partial,  // part of it went out; the returned operation writes the rest
  };
  struct SendNowResult {
    SendNow status = SendNow::not_now;
    // For SendNow::partial: writes the rest of the frame within 5 s, holding the writer slot, with
    // send()'s failures. The slot stays taken until it completes, so it must be awaited (or run)
    // before the next send can start.
    boost::asio::awaitable<Result<void, IPCError>> rest;
  };

  // As send(), but only as far as it goes in the caller's own step: the writer slot free, the
  // link `link` in it, the caller on the connection's strand and the stream taking at least part
  // of the frame at once. Fails in no way of its own: whatever stops it leaves the message to
  // send(), which also reports a failed write.
  SendNowResult send_now(const IPCMessage& message, LinkId link);

  // The next message, waiting up to `timeout_ms` for it (the reader slot within 5 s first). End
  // of stream and read errors clear connected. `link` as for send.
  boost::asio::awaitable<Result<IPCMessage, IPCError>> receive(std::uint32_t timeout_ms,
                                                               std::optional<LinkId> link = std::nullopt);

  // As receive, but the frame is handed over undecoded, for a reader that decodes the message
  // in place (IPCMessageView); it never fails with SerializationError.
  boost::asio::awaitable<Result<Frame, IPCError>> receive_frame(std::uint32_t timeout_ms,
                                                                std::optional<LinkId> link = std::nullopt);

  // Closes the connection, empties the reader and writer slots and clears connected. The
  // listener stays.
  boost::asio::awaitable<void> disconnect();

  // As disconnect, then removes the listener (ending an accept in progress first). A held
  // client stays held for the next listener's accept.
  boost::asio::awaitable<void> stop();

  // Clients held for the next accept (0 or 1); a snapshot, for tests and status reports.
  std::size_t held_clients() const;

  // The link of the connection accepted last (kNoLink before the first).
  LinkId current_link() const { return link_.load(std::memory_order_acquire); }

  // The strand of the connection accepted last (PipeConnection::executor), while it is live;
  // empty otherwise. The connection's tasks run there.
  std::optional<boost::asio::any_io_executor> link_executor() const;

  // Whether a listener exists. A snapshot that takes no slot lock, so it answers while an accept
  // waits; for status reports.
  bool listening() const;

  // The fields, in this order.
  const std::string pipe_name;  // the short name, e.g. drovelith_bridge
  Guarded<std::shared_ptr<PipeListener>> listener;
  Guarded<ReaderSlot> reader;
  Guarded<WriterSlot> writer;
  // The transport's own view of the link: set when a client is accepted, cleared by a failed
  // read or write, by disconnect and by stop. Not the server's connected flag.
  std::atomic<bool> connected{false};

 private:
  struct Door;

  // Sets connected, and the door's view of the link with it.
  void set_connected(bool up);

  // The rest of a frame that send_now wrote part of.
  boost::asio::awaitable<Result<void, IPCError>> send_rest(Guarded<WriterSlot>::Guard slot, FrameBytes bytes,
                                                           std::size_t sent);

  const SteadyClock& clock_;
  const ListenerFactory make_listener_;
  const std::shared_ptr<Door> door_;
  std::atomic<LinkId> link_{kNoLink};
  // The listener and the connection as well, reachable without the slots' locks so that stop
  // and disconnect can end an accept, a read or a write in progress.
  mutable std::mutex live_mu_;
  std::shared_ptr<PipeListener> live_listener_;    // guarded by live_mu_
  std::shared_ptr<PipeConnection> live_connection_;  // guarded by live_mu_
};

}  // namespace drovelith::ipc
