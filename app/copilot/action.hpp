#pragma once
// The agent's tool actions: what the agent loop calls with one tool call's name and arguments,
// and what it gets back to write as the tool result.
//
// Eight actions exist. `show_blueprint` is answered here, without the editor: it checks a graph
// of nodes and edges and hands it back for the chat page to draw. The other seven
// (kEditorActions) are carried out by the editor plug-in over the bridge and need a connected
// editor; their handlers are in action_search.hpp and action_execute.hpp.
//
// Two failure forms, on purpose:
//  - ActionError: the call never reached the editor (unknown name, no editor connected, an
//    argument missing or of the wrong kind, arguments that cannot be serialised). The agent loop
//    writes {"success": false, "error": to_string()}.
//  - ActionResult with success false: something went wrong after a request was sent (bridge
//    errors, the editor's own errors, failed waits, unusable output).
//
// An editor exchange takes the bridge server's mutex only to reach the server (a sender, the
// execution table) and waits for the answer, or for an execution result (up to 300 s for
// Python), without it: a long wait holds nobody else up, and a wait abandoned by Stop leaves
// the bridge as it was (the late answer is dropped).
//
// Use, from the agent loop, once per executed tool call:
//   ActionOutcome outcome = co_await execute_action(app, name, action_args_from_json(arguments));
//   std::string content = tool_result_content(outcome).dump();  // the TOOL_CALL_RESULT content
// `arguments` is the tool call's parsed argument JSON (anything but an object gives no arguments).
//
// Reports (category "action") go to track_error; every dispatched call records a timing
// breadcrumb named after the action, except one refused for a missing editor.
//
// Thread-safety: execute_action keeps no state between calls and may run on any thread; an
// abandoned call (its coroutine destroyed or cancelled) releases what it holds at its current wait.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/app_handle.hpp"
#include "app/core/editor_request.hpp"
#include "drovelith/ipc/request_type.hpp"
#include "drovelith/support/json_reader.hpp"
#include "drovelith/support/result.hpp"

namespace drovelith::copilot {

// An action's arguments by key; keys match exactly. A key that is absent counts as missing.
using ActionArgs = std::map<std::string, json::Value, std::less<>>;

// The members of `arguments` when it is an object, else no arguments.
ActionArgs action_args_from_json(const json::Value& arguments);

// The success value of an action.
struct ActionResult {
  bool success = false;
  std::optional<json::Value> data;   // present exactly when success
  std::optional<std::string> error;  // present exactly when !success

  static ActionResult ok(json::Value data) { return {true, std::move(data), std::nullopt}; }
  static ActionResult failure(std::string message) { return {false, std::nullopt, std::move(message)}; }

  // {"success": ..., "data": ...} or {"success": false, "error": ...}: "success" first, then the
  // member that is present.
  json::Value to_json() const;

  bool operator==(const ActionResult&) const = default;
};

// The failure value of an action: the call never got to the editor.
struct ActionError {
  enum class Kind { UnknownAction, MissingParameter, InvalidParameterType, PreconditionFailed, ExecutionFailed, Json };
  Kind kind;
  std::string name;    // the action or the parameter (empty for ExecutionFailed and Json)
  std::string detail;  // InvalidParameterType: expected; PreconditionFailed, ExecutionFailed, Json: message

  static ActionError unknown_action(std::string name) { return {Kind::UnknownAction, std::move(name), {}}; }
  static ActionError missing(std::string name) { return {Kind::MissingParameter, std::move(name), {}}; }
  static ActionError invalid(std::string name, std::string expected) {
    return {Kind::InvalidParameterType, std::move(name), std::move(expected)};
  }
  static ActionError precondition(std::string name, std::string message) {
    return {Kind::PreconditionFailed, std::move(name), std::move(message)};
  }
  static ActionError json_error(std::string message) { return {Kind::Json, {}, std::move(message)}; }

  // "Unknown action: X", "Missing required parameter: X", "Invalid parameter type for 'X':
  // expected Y", "Precondition failed for 'X': Y", "Command execution failed: Y", "JSON error: Y".
  std::string to_string() const;

  bool operator==(const ActionError&) const = default;
};

using ActionOutcome = Result<ActionResult, ActionError>;

// The actions that need a connected editor, in this order.
inline constexpr std::array<std::string_view, 7> kEditorActions = {
    "execute_python",   "execute_ue_skill", "execute_cmd", "search_ue_skills", "load_skill_rules",
    "search_node_templates", "search_blueprint_nodes"};

// The message of the precondition failure while no editor is connected.
inline constexpr std::string_view kEditorNotConnectedMessage =
    "Unreal Editor 未连接。请先启动 Unreal Editor 并确保 Drovelith 插件已加载。";
inline constexpr std::string_view kUnknownErrorText = "Unknown error";
inline constexpr std::string_view kUnknownErrorCode = "UNKNOWN";
// The request limit of every editor action but execute_python.
inline constexpr std::uint32_t kEditorRequestTimeoutMs = 10000;

// Runs the action `name` with `args`. An editor action first checks that the editor is
// connected (the connection record's flag, read once under its read lock), before any argument
// check. The outcome is the action's; the caller awaits the call to its end.
// REQUIRES: `app`'s state holds the server and the connection record.
boost::asio::awaitable<ActionOutcome> execute_action(std::shared_ptr<app::AppHandle> app, std::string name,
                                                     ActionArgs args);

// What the agent loop writes as a tool result's content: the result's JSON form, or
// {"success": false, "error": <the ActionError's display text>}.
json::Value tool_result_content(const ActionOutcome& outcome);

// The local action: {"nodes": [...], "edges": [...]} handed back unchanged. Both presence
// checks come before both type checks.
ActionOutcome show_blueprint(const ActionArgs& args);

// The error text of an editor reply that reports an error, and a "ue_response_error: " report:
// `reply` is an object whose "status" is "error"; the text is code + ": " + message, each taken
// from the reply's top level or from its "error" object ("UNKNOWN", "Unknown error" when
// neither gives a text). An "error" that is itself a text is the message, so that the editor's
// own words reach the model. Nothing for any other reply.
std::optional<std::string> check_ue_response(const json::Value& reply);

// The exchange with the editor: `request` sent through a sender taken under the server's mutex,
// its answer awaited without it until `timeout_ms`. A wait for the mutex that was cancelled gives ConnectionFailed "Operation
// cancelled" (nothing was sent).
boost::asio::awaitable<app::EditorReply> send_editor_request(std::shared_ptr<app::AppHandle> app,
                                                            ipc::RequestType request, std::uint32_t timeout_ms);

// What an editor action reports when its exchange fails: each is given the failure's text
// (the bridge error's display text, or the editor's error text) and makes the report.
struct ReplyReports {
  std::function<std::string(const std::string&)> bridge_error;
  std::function<std::string(const std::string&)> editor_error;
};

// The checks every editor action makes of its exchange, in order: a bridge error gives the
// failure "IPC error: " + its text; an editor answer with success false its error text (or
// "Unknown error"); data that is not UTF-8 "Failed to parse response: " + the decoder's text.
// Otherwise the data text, or nothing when the answer had no data.
Result<std::optional<std::string>, ActionResult> check_editor_reply(const app::EditorReply& reply,
                                                                   const ReplyReports& reports = {});

// Whole milliseconds of `d` (negative durations count as zero).
std::uint64_t elapsed_ms(std::chrono::steady_clock::duration d);

}  // namespace drovelith::copilot
