#pragma once
// The editor event loop: the application's consumer of the bridge's broadcast of incoming
// messages for one connection. It turns editor events into page events and answers the editor
// plug-in's requests:
//   SelectionChanged             -> "ue-context-changed" built from the event
//   ConnectionStatus "connected" -> update_ue_connection_status with its version and project
//   ContextChanged               -> a GetCurrentContext request (up to 5 s, under the server's
//                                   mutex), then "ue-context-changed" from the reply
//   every other event            -> nothing (the connection reader handles heartbeats,
//                                   executions and the version check)
//   every request that decodes   -> the answer {"status":"ok"}; a QuickMenuAction first emits
//                                   "show-sidebar" (when asked to open) and "quick-menu-prompt"
//   responses, undecodable ones  -> nothing, and no answer
//
// One message is handled at a time, in arrival order; a receiver that falls behind the
// broadcast's capacity loses the oldest messages and carries on.
//
// Thread-safety: run_event_loop is one task; it may run beside any other user of the shared
// state. It holds the server's mutex while subscribing, during its context request and while
// queueing an answer, and never another lock at the same time.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

#include "app/core/app_handle.hpp"
#include "app/core/shared_state.hpp"
#include "drovelith/ipc/request_type.hpp"
#include "drovelith/support/json_reader.hpp"

namespace drovelith::app {

inline constexpr std::string_view kShowSidebarEvent = "show-sidebar";
inline constexpr std::string_view kQuickMenuPromptEvent = "quick-menu-prompt";

// The time limit of the loop's own context request, in milliseconds.
inline constexpr std::uint32_t kEventLoopContextTimeoutMs = 5000;

// The data of every answer the loop sends: the 15 bytes of {"status":"ok"}.
inline constexpr std::string_view kRequestAnswerData = R"({"status":"ok"})";

// {"prompt", "promptId", "category", "sourceContext"}, where sourceContext is null or
// {"assetPath", "graphName" (text or null), "nodeIds" (array of texts or null)}.
json::Value quick_menu_prompt_json(const ipc::requests::QuickMenuAction& action);

// Subscribes to the current session round's broadcast and serves it until the broadcast closes
// (or the task is cancelled).
boost::asio::awaitable<void> run_event_loop(std::shared_ptr<AppHandle> app, SharedServer server);

}  // namespace drovelith::app
