#pragma once
// The copilot HTTP service: the local HTTP server on 127.0.0.1 (port picked by the system) that
// the chat page posts to.
//
// Routes: POST /copilot (a chat request in, an AG-UI event stream out, or JSON for the AG-UI
// methods "info" and "agent/connect"), GET/POST/HEAD /copilot/info (the agent description),
// POST /copilot/cancel (cancels the latest run), POST /copilot/approve (the user's decision on a
// tool call that waits: 200 {"success":true} when it waited, 404 with a JSON error when nothing
// waits under its ids, 400 with a JSON error for a malformed body). Any other path is 404, another method on a
// listed path 405, both with an empty body.
//
// Origins: a request whose Origin header names anything but one of the pages' origins (the
// caller's `allowed_origins`; "null" is never one) is answered 403 with an empty body before
// anything else. OPTIONS on any path is a preflight answered by the service itself. Every other
// answer carries Access-Control-Allow-Origin (the request's origin, when it sent an allowed
// one) and Vary.
//
// With a history writer, every run with a thread id is recorded: its start (the conversation
// the page sent) before its first event, each event just before it is queued for the client,
// and its end when the run is over or abandoned. Recording hands each event to the writer's
// thread and never waits for the disk.
//
// Requests on /copilot that cannot start a run get status 200 and an event stream of one
// RUN_ERROR event; only a body over 2,097,152 bytes (413), a body that cannot be read (400) and
// a foreign origin (403) get an HTTP error.
//
// Use, once at start-up (the port lands in the shared CopilotServerPort before the page event
// "copilot-server-ready" announces it):
//   auto server = co_await start_copilot_server(app, {.allowed_origins = {...}, .config = manager});
//
// Thread-safety: the service runs on the executor that awaited start_copilot_server (any number
// of threads); each connection is one coroutine on a strand of its own, so handlers run
// concurrently. The active-stream slot and CopilotServerPort are reached only under their locks.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/agui/types.hpp"
#include "app/copilot/agent.hpp"
#include "app/copilot/approvals.hpp"
#include "app/copilot/tool_audit.hpp"
#include "app/core/app_handle.hpp"
#include "app/history/writer.hpp"
#include "app/settings/config_manager.hpp"
#include "drovelith/support/json_reader.hpp"
#include "drovelith/support/result.hpp"

namespace drovelith::copilot {

inline constexpr std::size_t kCopilotBodyLimit = 2097152;
inline constexpr std::size_t kApproveBodyLimit = 65536;
inline constexpr std::string_view kCopilotServerReadyEvent = "copilot-server-ready";
inline constexpr std::string_view kAgentDescription =
    "Drovelith AI - Your Unreal Engine Blueprint development assistant.";

struct CopilotServerOptions {
  // The pages' origins, e.g. the desktop windows' custom-scheme origin and the browser back
  // end's loopback origin. Compared exactly.
  std::vector<std::string> allowed_origins;
  // Where the chat start finds the default model and the agent settings. Without one every run
  // fails as if no model were configured.
  std::shared_ptr<LLMConfigManager> config;
  // The system's preferred user-interface language name ("zh-CN", "en-US", ""), for runs while
  // the settings name no interface language.
  std::string system_language;
  // In place of the agent setting's provider silence limit (tests).
  std::optional<std::chrono::milliseconds> provider_silence_limit;
  // A ": ping" comment goes out after this long without an event.
  std::chrono::milliseconds keepalive_interval{15000};
  // A request's headers and body must arrive within `request_limit` of its first byte; a
  // connection that waits for a request (its first or a next one) longer than `idle_limit` is
  // closed. A run's event stream is neither. 0 means no limit.
  std::chrono::milliseconds request_limit{30000};
  std::chrono::milliseconds idle_limit{60000};
  // Seams of the runs; empty means the real calls.
  StreamStarter start_stream;
  ActionRunner run_action;
  // Where every run with a thread id is recorded as it streams; none: nothing is recorded.
  std::shared_ptr<history::HistoryWriter> history;
  // The calls waiting for the user and the audit log, shared with other callers of the tools;
  // made by the service when empty (the log in the configuration folder, none without `config`).
  std::shared_ptr<ApprovalDesk> approvals;
  std::shared_ptr<ToolAuditLog> audit;
};

// What every request handler shares; copies share the slot.
struct CopilotServerState {
  std::shared_ptr<app::AppHandle> app;
  ActiveStreamSlot active_stream;
  std::shared_ptr<const CopilotServerOptions> options;
  std::shared_ptr<ApprovalDesk> approvals;
  std::shared_ptr<ToolAuditLog> audit;  // may be null
};

// The failure of a request on /copilot: the text the chat page shows.
struct RequestError {
  std::string message;
};
RequestError bad_request(std::string_view text);

// {"agents":{"default":{"description":...}}}
json::Value build_agent_info();
std::string serialize_copilot_info();

// {"success":...,"message":...}; the answer of /copilot/cancel.
boost::asio::awaitable<std::string> cancel_handler(CopilotServerState state);

// The answer of POST /copilot/approve: its status and JSON body.
struct ApproveAnswer {
  int status = 200;
  std::string body;
};
ApproveAnswer approve_handler(const CopilotServerState& state, std::string_view body);

// The chat start: readables and context entries, the model (the one `forwardedProps.modelId`
// names when it is configured, else the default one), the agent settings, the
// system prompt and a new cancellation token, stored in the active-stream slot. Gives the run's
// inputs, or the text of a request that cannot start a run ("messages array cannot be empty",
// "No LLM model configured. Please add a model in settings."). The chat mode of the agent
// settings picks the tools sent and the prompt's closing paragraph; a model whose check found it
// calls no tools runs in the "just chat" mode whatever the setting.
boost::asio::awaitable<Result<AgentRunInputs, RequestError>> handle_chat(CopilotServerState state,
                                                                        CopilotRequest request);

// What POST /copilot answers before any stream: a JSON answer, a run to stream, or a request
// error (answered as the one-event RUN_ERROR stream).
struct CopilotAnswer {
  std::optional<std::string> json;
  std::optional<AgentRunInputs> run;
  std::optional<RequestError> error;
};
boost::asio::awaitable<CopilotAnswer> copilot_handler(CopilotServerState state, std::string body);

// The readable name of a context description: the description when it has at most 50
// characters, else its first 50 cut back before the last white space, "、" or "，" among them
// (whole when there is none), followed by "...".
std::string context_readable_name(std::string_view description);

// The log preview of a body: decoded with U+FFFD for invalid bytes, cut after the last character
// that starts before byte 2000, then "...".
std::string body_preview(std::string_view body);

// The running service.
class CopilotServer {
 public:
  virtual ~CopilotServer() = default;
  virtual std::uint16_t port() const = 0;
  virtual const CopilotServerState& state() const = 0;
  // Stops accepting and closes every connection; for tests and an orderly exit (the program
  // itself never stops the service).
  virtual void close() = 0;
};

// Binds 127.0.0.1:0, stores the port in the shared CopilotServerPort, starts serving on the
// calling coroutine's executor and emits "copilot-server-ready" with the port. Fails with the
// bind's error text (nothing stored, nothing served) or the emission's (the service runs).
boost::asio::awaitable<Result<std::shared_ptr<CopilotServer>, std::string>> start_copilot_server(
    std::shared_ptr<app::AppHandle> app, CopilotServerOptions options);

}  // namespace drovelith::copilot
