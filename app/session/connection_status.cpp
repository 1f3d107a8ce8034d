/*
 * Turns what the editor reports about itself into one EditorContext and passes it on as an app
 * event. Selection events and two forms of JSON reply each have their own reader, and a member
 * that is missing or of the wrong type falls back to a default instead of failing. When the
 * connection changes, the shared info is updated first, the change is announced next, and only a
 * connected editor is then asked for its context. A separate request returns just the version and
 * project name and explains each failure through a line callback.
 */
#include "app/session/connection_status.hpp"

#include <utility>

#include "app/core/editor_request.hpp"
#include "drovelith/ipc/bridge_json.hpp"
#include "drovelith/ipc/request_type.hpp"
#include "drovelith/support/breadcrumbs.hpp"
#include "drovelith/support/stderr_lines.hpp"
#include "drovelith/support/utf8.hpp"

namespace drovelith::app {

namespace {

// The pointer refers into the object and is valid only while that object lives unchanged. A member
// that is present but null gives a pointer to a null value, not nullptr, so readers must still
// check the type.
const json::Value* member(const json::Value& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A number the reader holds as a non-negative integer, as a u32 by its low 32 bits.
std::optional<std::uint32_t> count_number(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  // Larger values wrap instead of being refused: 4294967298 becomes 2.
  if (v->is_number_unsigned()) return static_cast<std::uint32_t>(v->get<std::uint64_t>());
  // A number held as signed is accepted from zero up. -1 falls through to nullopt, and so does
  // 3.0, which is held as floating point.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(v->get<std::int64_t>()));
  }
  return std::nullopt;
}

std::optional<std::string> any_text(const json::Value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Treats an empty string as absent, where any_text would keep it; choosing between the two decides
// whether "" reaches the context.
std::optional<std::string> non_empty_text(const json::Value* v) {
  auto t = any_text(v);
  if (t && t->empty()) return std::nullopt;
  return t;
}

// All or nothing: the three members must be strings, though they may be empty. The texts are moved
// only after the check, so an incomplete node gives nullopt and no half-filled result.
std::optional<EditorNode> node_of(const json::Value* v) {
  if (v == nullptr || !v->is_object()) return std::nullopt;
  auto name = any_text(member(*v, "name"));
  auto class_name = any_text(member(*v, "class"));
  auto id = any_text(member(*v, "id"));
  if (!name || !class_name || !id) return std::nullopt;
  return EditorNode{std::move(*name), std::move(*class_name), std::move(*id)};
}

// The members both reply forms read alike.
EditorContext common_members(const json::Value& v) {
  EditorContext c;
  // Without a string here the context keeps its initial mode and window. An empty string does
  // replace them, unlike in the three members below, where it counts as none.
  if (auto t = any_text(member(v, "editorMode"))) c.editor_mode = std::move(*t);
  if (auto t = any_text(member(v, "activeWindow"))) c.active_window = std::move(*t);
  c.active_blueprint_path = non_empty_text(member(v, "activeBlueprintPath"));
  c.active_blueprint_name = non_empty_text(member(v, "activeBlueprintName"));
  c.active_graph_name = non_empty_text(member(v, "activeGraphName"));
  return c;
}

// A count and its primary text from the count member, else from the list's length and first
// element.
void count_with_list(const json::Value& v, const char* count_key, const char* primary_key, const char* list_key,
                     ListPrimary rule, std::uint32_t& count, std::optional<std::string>& primary) {
  // A usable count settles both results, even when it is 0 or disagrees with the list: the list is
  // not consulted for the primary text either.
  if (auto n = count_number(member(v, count_key))) {
    count = *n;
    primary = non_empty_text(member(v, primary_key));
    return;
  }
  const json::Value* list = member(v, list_key);
  if (list != nullptr && list->is_array()) {
    // For a list of "A" and "B" this gives a count of 2 and the primary "A". An empty list gives 0
    // and leaves primary as the caller passed it; the calls below pass that of a freshly built
    // context.
    count = static_cast<std::uint32_t>(list->size());
    if (!list->empty()) {
      const json::Value* first = &list->front();
      // The rule matters when the first element is "": AnyText keeps the empty text, the other
      // rule gives none, and the count is 1 either way.
      primary = rule == ListPrimary::AnyText ? any_text(first) : non_empty_text(first);
    }
    return;
  }
  count = 0;
  primary.reset();
}

}  // namespace

// Keeps an absent text apart from an empty one in diagnostics: None against Some with empty
// quotes.
std::string debug_optional(const std::optional<std::string>& text) {
  if (!text) return "None";
  return "Some(" + quote_debug(*text) + ")";
}

json::Value EditorContext::to_json() const {
  json::Value v = json::Value::object();
  v["editorMode"] = editor_mode;
  v["activeWindow"] = active_window;
  v["selectedActorCount"] = selected_actor_count;
  v["primaryActor"] = json::optional_value(primary_actor);
  v["selectedAssetCount"] = selected_asset_count;
  v["primaryAsset"] = json::optional_value(primary_asset);
  v["activeBlueprintPath"] = json::optional_value(active_blueprint_path);
  v["activeBlueprintName"] = json::optional_value(active_blueprint_name);
  v["activeGraphName"] = json::optional_value(active_graph_name);
  v["selectedNodeCount"] = selected_node_count;
  if (primary_node) {
    json::Value node = json::Value::object();
    node["name"] = primary_node->name;
    node["class"] = primary_node->class_name;
    node["id"] = primary_node->id;
    v["primaryNode"] = std::move(node);
  } else {
    // An absent node is written as null so that the key is there in both cases and a listener can
    // rely on it.
    v["primaryNode"] = nullptr;
  }
  return v;
}

// Unwraps one level: an object with a "data" member gives that member, even if it is null, and
// anything else gives the value itself. The result refers into parsed, which must outlive it.
const json::Value& context_value_of(const json::Value& parsed) {
  if (parsed.is_object()) {
    if (const json::Value* data = member(parsed, "data")) return *data;
  }
  return parsed;
}

// Texts from an event are taken as they come, so an empty string stays an empty string here, while
// the reply readers turn most of them into none.
EditorContext context_from_selection(const ipc::events::SelectionChanged& e) {
  EditorContext c;
  c.editor_mode = e.editor_mode.value_or("Edit");
  c.active_window = e.active_window.value_or("LevelEditor");
  c.selected_actor_count = e.selected_actor_count.value_or(0);
  c.primary_actor = e.primary_actor;
  c.selected_asset_count = e.selected_asset_count.value_or(0);
  c.primary_asset = e.primary_asset;
  c.active_blueprint_path = e.active_blueprint_path;
  c.active_blueprint_name = e.active_blueprint_name;
  c.active_graph_name = e.active_graph_name;
  c.selected_node_count = e.selected_node_count.value_or(0);
  if (e.primary_node) c.primary_node = EditorNode{e.primary_node->name, e.primary_node->class_name, e.primary_node->id};
  return c;
}

// Reads counts from their own members only: a reply that has a selectedActors list but no
// selectedActorCount gives 0 actors.
EditorContext context_from_reply_short(const json::Value& v) {
  if (!v.is_object()) return EditorContext{};
  EditorContext c = common_members(v);
  c.selected_actor_count = count_number(member(v, "selectedActorCount")).value_or(0);
  c.primary_actor = non_empty_text(member(v, "primaryActor"));
  c.selected_asset_count = count_number(member(v, "selectedAssetCount")).value_or(0);
  c.primary_asset = non_empty_text(member(v, "primaryAsset"));
  c.selected_node_count = count_number(member(v, "selectedNodeCount")).value_or(0);
  c.primary_node = node_of(member(v, "primaryNode"));
  return c;
}

EditorContext context_from_reply_full(const json::Value& v, ListPrimary rule) {
  if (!v.is_object()) return EditorContext{};
  EditorContext c = common_members(v);
  count_with_list(v, "selectedActorCount", "primaryActor", "selectedActors", rule, c.selected_actor_count,
                  c.primary_actor);
  count_with_list(v, "selectedAssetCount", "primaryAsset", "selectedAssets", rule, c.selected_asset_count,
                  c.primary_asset);
  // Both branches only pick the candidate, and node_of checks it once at the end. A first node
  // without an id therefore leaves primary_node empty while the count still stands.
  const json::Value* candidate = nullptr;
  if (auto n = count_number(member(v, "selectedNodeCount"))) {
    c.selected_node_count = *n;
    candidate = member(v, "primaryNode");
  } else if (const json::Value* list = member(v, "selectedBlueprintNodes"); list != nullptr && list->is_array()) {
    c.selected_node_count = static_cast<std::uint32_t>(list->size());
    if (!list->empty()) candidate = &list->front();
  }
  c.primary_node = node_of(candidate);
  return c;
}

Result<void, std::string> emit_ue_context(AppHandle& app, const EditorContext& context) {
  return app.emit(kUEContextChangedEvent, context.to_json());
}

DiagnosticLines stderr_diagnostic_lines() {
  return [](std::string_view line) {
    std::string whole = "[fetch_ue_context] ";
    whole.append(line);
    // Written by the lines' own thread: a stalled reader of the pipe holds up no runtime thread.
    write_stderr_line(whole);
  };
}

// The server and the callback are taken by value because a coroutine keeps its parameters across
// suspension, while a reference could outlive its target. Each failure ends in the same empty
// result; only the lines tell them apart.
boost::asio::awaitable<UEVersionInfo> fetch_ue_context(SharedServer server, DiagnosticLines lines) {
  UEVersionInfo none;
  ipc::RequestType request = ipc::RequestType::GetCurrentContext{};
  const std::optional<EditorReply> reply =
      co_await request_holding_server(std::move(server), std::move(request), kFetchContextTimeoutMs);
  if (!reply) co_return none;
  auto text = reply_data_text(*reply);
  // A request that got no answer is handled first, since the "response received" line below would
  // be untrue for it.
  if (!text.ok() && !text.error().answered()) {
    lines("Request send error: " + text.error().text);
    co_return none;
  }
  // An answer can report success and still carry data that does not decode. That case logs
  // success=true and then the decode error, while a refused request logs the editor's own error.
  const bool success = text.ok() || text.error().succeeded();
  lines(std::string("GetCurrentContext response received: success=") + (success ? "true" : "false"));
  if (!text.ok()) {
    const ReplyFailure& failure = text.error();
    lines(success ? "Response data decode error: " + failure.text : "Request failed: " + debug_optional(failure.editor_error));
    co_return none;
  }
  if (!text->has_value()) {
    lines("Response data is None");
    co_return none;
  }
  const std::string& body = **text;
  UEVersionInfo found;
  // The wrapped form is tried first. Once the body reads as a wrapper the direct form is not
  // tried, so a wrapper with unusable data gives an empty result.
  if (auto wrapper = ipc::BridgeResponse::deserialize(body)) {
    if (auto inner = ipc::UEContextResponse::from_json_value(wrapper->data)) {
      found.version = std::move(inner->ueVersion);
      found.project_name = std::move(inner->projectName);
    }
  } else if (auto direct = ipc::UEContextResponse::from_json_text(body)) {
    found.version = std::move(direct->ueVersion);
    found.project_name = std::move(direct->projectName);
  }
  co_return found;
}

// Holding the app by shared pointer keeps it, and the state reference taken from it, alive while
// the coroutine is suspended.
boost::asio::awaitable<void> update_ue_connection_status(std::shared_ptr<AppHandle> app, bool connected,
                                                         std::optional<std::string> version,
                                                         std::optional<std::string> project_name) {
  const SharedState& state = app->state();
  {
    // The inner scope releases the write lock before the event goes out and before the wait for
    // the editor, so readers of the info are not held up by either. If the lock gives no guard,
    // the stored info stays as it was and the change is still announced.
    auto guard = co_await state.ue_info->async_write();
    if (guard) {
      UEConnectionInfo& info = **guard;
      info.connected = connected;
      // Copied rather than moved, because the same texts are needed for the announcement below,
      // which is their last use.
      info.version = version;
      info.project_name = project_name;
    }
  }
  track_event("ue", "connection_change", connected ? "connected" : "disconnected");

  const UEConnectionInfo announced{connected, std::move(version), std::move(project_name)};
  (void)app->emit(kUEConnectionChangedEvent, announced.to_json());
  if (!connected) co_return;

  ipc::RequestType request = ipc::RequestType::GetCurrentContext{};
  const std::optional<EditorReply> reply =
      co_await request_through_sender(state.server, std::move(request), kStatusContextTimeoutMs);
  if (!reply) co_return;
  auto parsed = reply_json(*reply);
  // The two checks cover a reply that failed and one without data. In either case no context event
  // is sent, so listeners keep what they last received.
  if (!parsed.ok() || !parsed->has_value()) co_return;
  const EditorContext context = context_from_reply_short(context_value_of(**parsed));
  (void)emit_ue_context(*app, context);
}

}  // namespace drovelith::app
