#pragma once
// get_ue_context: the page command that asks the editor what it shows now and answers the
// editor context (see ipc_helpers.hpp), or null for a successful reply without data. It takes no
// page argument and works on the bridge server (key `server`).
//
// The request goes through a sender made under the server's mutex, which is released before the
// request leaves, so the wait (up to 5 s) blocks no other user of the server.
//
// Rejections: "IPC request failed: " + the bridge error's display text; the editor's own error
// text, or "Unknown error"; "Failed to parse response data: " + the UTF-8 error; "Failed to parse
// context JSON: " + the JSON reader's error.
//
// Thread-safety: may run at any time beside any other command and the editor session.

#include <boost/asio/awaitable.hpp>

#include <cstdint>

#include "app/commands/connection.hpp"
#include "app/core/shared_state.hpp"
#include "drovelith/support/json_reader.hpp"

namespace drovelith::app {

// The time limit of get_ue_context's request, in milliseconds.
inline constexpr std::uint32_t kGetContextTimeoutMs = 5000;

boost::asio::awaitable<CommandResult> get_ue_context(SharedServer server);

}  // namespace drovelith::app
