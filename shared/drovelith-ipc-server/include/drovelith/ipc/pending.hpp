#pragma once
// PendingRequests: the table that hands each editor answer to the one caller waiting for it.
//
// send_request registers the request's message id (the key the editor echoes as the answer's
// request_id) before queueing the message, so an answer can never arrive before its waiter
// exists, and then waits on the one-shot channel that registration returns. The reader task
// completes entries with decoded Response payloads; the heartbeat task sweeps entries whose time
// limit has passed (their waiters then see the channel closed); a reset or a lost connection
// empties the table with a reason code, which every waiter receives as an ordinary failed answer
// (success false, error = the code), not as an error value.
//
// Thread-safety: every operation may be called from any task on any thread. Each holds the
// table's mutex for the map work only, never across a wait and never while a waiter is answered,
// so none of them suspends; an exchange pays one lock and one unlock for each of its register
// and complete.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "drovelith/ipc/response_payload.hpp"
#include "drovelith/support/oneshot.hpp"
#include "drovelith/support/result.hpp"
#include "drovelith/support/steady_clock.hpp"
#include "drovelith/support/wait_error.hpp"

namespace drovelith::ipc {

// Why a waiter was answered without the editor: the texts put into the failure answers.
namespace reason {
inline constexpr std::string_view kSessionReset = "SESSION_RESET";             // both tables
inline constexpr std::string_view kServerStopped = "SERVER_STOPPED";           // executions only
inline constexpr std::string_view kConnectionLost = "CONNECTION_LOST";         // reader: both; writer: requests
inline constexpr std::string_view kHeartbeatSendFailed = "HEARTBEAT_SEND_FAILED";  // requests only
inline constexpr std::string_view kHeartbeatTimeout = "HEARTBEAT_TIMEOUT";     // requests only
inline constexpr std::string_view kVersionIncompatible = "VERSION_INCOMPATIBLE";  // requests only
}  // namespace reason

class PendingRequests {
 public:
  using Responder = Oneshot<ResponsePayload>::Sender;
  using Receiver = Oneshot<ResponsePayload>::Receiver;

  // `clock` stamps registrations, times the waits and must outlive the table.
  explicit PendingRequests(const SteadyClock& clock = system_steady_clock());
  PendingRequests(const PendingRequests&) = delete;
  PendingRequests& operator=(const PendingRequests&) = delete;

  // Registers a waiter for `request_id` with time limit `timeout` and returns its receiving end.
  // An entry already under that id is replaced (its waiter sees the channel closed). Does not
  // fail; the result type leaves room for a table that would have to wait.
  boost::asio::awaitable<Result<Receiver, WaitError>> register_request(std::string request_id,
                                                                      SteadyClock::duration timeout);

  // Hands `payload` to the entry under its request_id and removes the entry. Returns false, and
  // drops the payload, when no entry is there. A waiter that has gone away is ignored.
  boost::asio::awaitable<bool> complete(ResponsePayload payload);

  // Empties the table, answering every waiter with success false, data absent, error `reason`
  // and reply_flag true. Nothing happens on an empty table.
  boost::asio::awaitable<void> fail_all(std::string reason);

  // Removes every entry registered at least its time limit ago; its waiter sees the channel
  // closed. Entries registered less than that ago stay.
  boost::asio::awaitable<void> remove_expired();

  // Removes the entry under `request_id`, if any, without answering it: the waiter's own time
  // limit passed first.
  boost::asio::awaitable<void> remove(std::string request_id);

  // The number of entries. A snapshot, for tests and diagnostics.
  boost::asio::awaitable<std::size_t> size();

  const SteadyClock& clock() const { return clock_; }

 private:
  struct Entry {
    SteadyClock::time_point registered_at;
    SteadyClock::duration timeout;  // the caller's limit, 0 ms already turned into 30 s
    Responder responder;
  };

  const SteadyClock& clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
};

}  // namespace drovelith::ipc
