#pragma once
// Requests from the application to the editor, and the reading of the editor's replies. Every
// page command, session step and tool action that asks the editor something goes through here,
// so the locking around an exchange and the steps of reading its reply are written once.
//
// Two ways to send, both on the shared server (SharedState::server):
//  - request_holding_server keeps the server's mutex for the whole exchange, so no other holder
//    reaches the server (a session reset, another exchange) until the answer or the limit;
//  - request_through_sender takes an IPCSender under the mutex and waits for the answer without
//    it, so a slow editor holds nobody else up.
// Either gives no reply at all when the wait for the mutex ended (cancelled): nothing was sent.
//
// Reading a reply goes step by step (the exchange, the editor's success flag, the data text, the
// JSON parse); a failed step comes back as a ReplyFailure that names the step, and each caller
// words it in its own texts.
//
// Thread-safety: the functions may be called from any task on any thread.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "app/core/shared_state.hpp"
#include "drovelith/ipc/ipc_error.hpp"
#include "drovelith/ipc/request_type.hpp"
#include "drovelith/ipc/response_payload.hpp"
#include "drovelith/support/json_reader.hpp"
#include "drovelith/support/result.hpp"

namespace drovelith::app {

// The outcome of one exchange with the editor (IPCSender::send_request lists every case).
using EditorReply = Result<ipc::ResponsePayload, ipc::IPCError>;

// Sends `request` holding the server's mutex until the answer or `timeout_ms` (0: 30 s).
// Empty when the wait for the mutex ended first.
boost::asio::awaitable<std::optional<EditorReply>> request_holding_server(SharedServer server,
                                                                         ipc::RequestType request,
                                                                         std::uint32_t timeout_ms);

// Sends `request` through a sender taken under the server's mutex; the answer is awaited
// without the mutex. Empty when the wait for the mutex ended first.
boost::asio::awaitable<std::optional<EditorReply>> request_through_sender(SharedServer server,
                                                                         ipc::RequestType request,
                                                                         std::uint32_t timeout_ms);

// The step at which a reply failed to yield its value, with what that step reported.
struct ReplyFailure {
  enum class Step {
    exchange,     // no answer: `text` is the IPCError's to_string()
    refused,      // the editor answered success=false: `editor_error` is its error text, if any
    undecodable,  // the data is not UTF-8: `text` is the decode error
    unparsable,   // the data text is not JSON: `text` is the reader's error text
  };
  Step step;
  std::string text;
  std::optional<std::string> editor_error;

  // Whether an answer came at all (every step but `exchange`).
  bool answered() const { return step != Step::exchange; }
  // Whether the editor answered success=true (the steps after `refused`).
  bool succeeded() const { return step == Step::undecodable || step == Step::unparsable; }
};

// The reply's data as text; empty when the editor answered success with no data.
Result<std::optional<std::string>, ReplyFailure> reply_data_text(const EditorReply& reply);

// The reply's data parsed as JSON; empty when the editor answered success with no data.
Result<std::optional<json::Value>, ReplyFailure> reply_json(const EditorReply& reply);

}  // namespace drovelith::app
