#pragma once
// What the pages learn about the editor: the connection record (UEConnectionInfo, see
// shared_state.hpp) and the editor context, with the operations that keep them current.
//
// `EditorContext` describes what the editor shows: mode, active window, the selected actors,
// assets and Blueprint nodes, the open Blueprint and graph. It is a value: built from a
// SelectionChanged event or from the editor's reply to GetCurrentContext, sent to the pages as
// "ue-context-changed", and dropped. The builders never fail: a missing or mistyped member takes
// its default.
//
// `update_ue_connection_status` is the one writer of the connection record. It stores the new
// values, records a breadcrumb, emits "ue-connection-changed" with them and, while connected,
// asks the editor for its context and emits that too.
//
// `fetch_ue_context` asks a freshly connected editor for its engine version and project name,
// holding the bridge server's mutex for the whole exchange, and writes a few diagnostic lines to
// standard error.
//
// Thread-safety: the builders are pure functions. The asynchronous operations may run from any
// task on any thread, concurrently with each other; none holds two locks at once, and only
// fetch_ue_context holds a lock (the server's) across a wait for the editor.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/app_handle.hpp"
#include "app/core/shared_state.hpp"
#include "drovelith/ipc/event_type.hpp"
#include "drovelith/ipc/response_payload.hpp"
#include "drovelith/support/json_reader.hpp"
#include "drovelith/support/result.hpp"

namespace drovelith::app {

// Page events.
inline constexpr std::string_view kUEConnectionChangedEvent = "ue-connection-changed";
inline constexpr std::string_view kUEContextChangedEvent = "ue-context-changed";

// Time limits of the context requests, in milliseconds.
inline constexpr std::uint32_t kFetchContextTimeoutMs = 10000;   // fetch_ue_context
inline constexpr std::uint32_t kStatusContextTimeoutMs = 5000;  // update_ue_connection_status

// The debug form of an optional text: "None", or "Some(" + the text quoted with escapes + ")".
std::string debug_optional(const std::optional<std::string>& text);

// The node that leads the Blueprint selection.
struct EditorNode {
  std::string name;
  std::string class_name;  // "class" in JSON
  std::string id;

  bool operator==(const EditorNode&) const = default;
};

struct EditorContext {
  std::string editor_mode = "unknown";
  std::string active_window = "unknown";
  std::uint32_t selected_actor_count = 0;
  std::optional<std::string> primary_actor;
  std::uint32_t selected_asset_count = 0;
  std::optional<std::string> primary_asset;
  std::optional<std::string> active_blueprint_path;
  std::optional<std::string> active_blueprint_name;
  std::optional<std::string> active_graph_name;
  std::uint32_t selected_node_count = 0;
  std::optional<EditorNode> primary_node;

  // The compact page form: eleven members in the order above under their camelCase keys
  // ("editorMode", ..., "primaryNode" as {"name","class","id"}), absent values as null.
  json::Value to_json() const;

  bool operator==(const EditorContext&) const = default;
};

// A default-constructed EditorContext is the default context ("unknown", "unknown", zero counts,
// null elsewhere), used for every reply whose context value is not an object.

// The context value of a parsed GetCurrentContext reply: its member "data" when it is an object
// with one (whatever that holds, null included), otherwise the whole value.
const json::Value& context_value_of(const json::Value& parsed);

// From the editor's SelectionChanged event: absent mode "Edit", absent window "LevelEditor",
// absent counts 0; texts (empty ones too) and the node carried over unchanged.
EditorContext context_from_selection(const ipc::events::SelectionChanged& event);

// From a context value, reading the counts only from the count members ("selectedActorCount",
// ...); a primary text counts only when non-empty; the node only when "name", "class" and "id"
// are all texts.
EditorContext context_from_reply_short(const json::Value& value);

// Which first list element may stand as the primary actor or asset when a count comes from a
// list's length: a non-empty text (the event loop), or any text, the empty one included (the
// get_ue_context command).
enum class ListPrimary { NonEmptyText, AnyText };

// As the short form, but a count missing from "selectedActorCount", "selectedAssetCount" or
// "selectedNodeCount" comes from the length of "selectedActors", "selectedAssets" or
// "selectedBlueprintNodes", and the primary from that list's first element.
EditorContext context_from_reply_full(const json::Value& value, ListPrimary rule = ListPrimary::NonEmptyText);

// Emits "ue-context-changed" with the context's page form; the shell's error when that fails.
Result<void, std::string> emit_ue_context(AppHandle& app, const EditorContext& context);

// What the editor reported about itself; both absent after any failure.
struct UEVersionInfo {
  std::optional<std::string> version;
  std::optional<std::string> project_name;
};

// Where fetch_ue_context writes its diagnostic lines; each call gets one whole line without its
// line break.
using DiagnosticLines = std::function<void(std::string_view line)>;

// Writes each line, prefixed with "[fetch_ue_context] " and ended by a line break, to standard
// error through write_stderr_line (a thread of its own); a line that cannot be written is dropped.
DiagnosticLines stderr_diagnostic_lines();

// Asks the editor for GetCurrentContext (up to 10 s, holding the server's mutex meanwhile) and
// reads the version and project name from the reply: from the {status, data} wrapper's data
// when the text is such a wrapper, else from the text itself. Every failure gives both absent.
boost::asio::awaitable<UEVersionInfo> fetch_ue_context(SharedServer server,
                                                      DiagnosticLines lines = stderr_diagnostic_lines());

// Stores {connected, version, project_name} (all three, every time), records the breadcrumb
// ue.connection_change with label "connected" or "disconnected", and emits
// "ue-connection-changed" with these values. While connected it then asks the editor for its
// context through a sender (no lock held while waiting, up to 5 s) and, on a successful reply
// with JSON data, emits "ue-context-changed" with the short-form context. Returns when all that
// is done; nothing fails towards the caller.
boost::asio::awaitable<void> update_ue_connection_status(std::shared_ptr<AppHandle> app, bool connected,
                                                         std::optional<std::string> version,
                                                         std::optional<std::string> project_name);

}  // namespace drovelith::app
