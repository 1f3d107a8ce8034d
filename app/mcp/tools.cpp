/*
 * Presents the editor's tools and state in the JSON shapes MCP uses. tool_list builds the
 * catalogue that is_tool searches. call_tool answers get_editor_context itself, from the
 * connection record and the editor's live context, and hands other names to a runner, whose
 * outcome outcome_of flattens to a text and an error flag. call_result then wraps that pair as MCP
 * content. call_tool does not look the name up in the catalogue, so is_tool is the test to make
 * before it.
 */
#include "app/mcp/tools.hpp"

#include <utility>

#include "app/commands/ue_context.hpp"
#include "app/copilot/action.hpp"
#include "app/copilot/editor_tools.hpp"

namespace drovelith::mcp {

namespace {

constexpr std::string_view kEditorContextDescription =
    "Returns the Unreal Editor's current state as Drovelith's chat sees it: whether the editor is "
    "connected, its version and project, the editor mode, the active window, the selected actors, "
    "assets and Blueprint nodes, and the open Blueprint and graph. Takes no arguments.";

// Copies member by member because MCP calls the schema `inputSchema` where the definitions say
// `parameters`. The context tool is appended by hand, since call_tool answers it here and not
// through the runner.
json::Value build_tool_list() {
  json::Value list = json::Value::array();
  for (const auto& def : copilot::editor_tool_definitions()) {
    json::Value tool = json::Value::object();
    tool["name"] = def.name;
    tool["description"] = def.description;
    tool["inputSchema"] = def.parameters;
    list.push_back(std::move(tool));
  }
  json::Value context = json::Value::object();
  context["name"] = std::string(kEditorContextTool);
  context["description"] = std::string(kEditorContextDescription);
  // A tool without arguments still gets an object schema; the empty `properties` says that it
  // takes none.
  context["inputSchema"] = json::Value{{"type", "object"}, {"properties", json::Value::object()}};
  list.push_back(std::move(context));
  return list;
}

// The page's defaults: a missing, null or empty text is `fallback`; a missing count is 0.
json::Value text_or(const json::Value& context, const char* key, json::Value fallback) {
  auto it = context.find(key);
  // The is_string test must precede get_ref, which throws on another type. A value that is neither
  // null nor text, such as 5, is passed on unchanged.
  if (it == context.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty())) {
    return fallback;
  }
  return *it;
}

// Null counts as missing here too; a present value is not converted or checked to be a number.
json::Value count_of(const json::Value& context, const char* key) {
  auto it = context.find(key);
  return it == context.end() || it->is_null() ? json::Value(0) : *it;
}

json::Value value_or_null(const json::Value& context, const char* key) {
  auto it = context.find(key);
  return it == context.end() ? json::Value(nullptr) : *it;
}

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// With no editor connected nothing is asked and the result is a success made of defaults. Only a
// failed request to a connected editor gives an error result.
boost::asio::awaitable<ToolOutcome> editor_context(std::shared_ptr<app::AppHandle> app) {
  const app::UEConnectionInfo info = co_await app::read_ue_info(app->state().ue_info);
  json::Value context = json::Value::object();
  if (info.connected) {
    auto asked = co_await app::get_ue_context(app->state().server);
    if (!asked.ok()) co_return ToolOutcome{asked.error(), true};
    // A reply that is not an object is dropped, which leaves the defaults rather than an error.
    if (asked->is_object()) context = std::move(*asked);
  }
  co_return ToolOutcome{agent_context_value(info, context).dump(), false};
}

}  // namespace

const json::Value& tool_list() {
  // Built on the first call; the language makes that initialisation thread-safe, and the reference
  // stays valid afterwards.
  static const json::Value list = build_tool_list();
  return list;
}

bool is_tool(std::string_view name) {
  for (const auto& tool : tool_list()) {
    // On a const value operator[] cannot add a missing member, so each entry must have a `name`,
    // and it must be a string for get_ref.
    if (tool["name"].get_ref<const std::string&>() == name) return true;
  }
  return false;
}

json::Value call_result(const ToolOutcome& outcome) {
  json::Value content = json::Value::array();
  content.push_back(json::Value{{"type", "text"}, {"text", outcome.text}});
  return json::Value{{"content", std::move(content)}, {"isError", outcome.is_error}};
}

// Failure comes in two layers: the run may fail outright, or finish with `success` false. Both end
// as error text.
ToolOutcome outcome_of(const copilot::ActionOutcome& outcome) {
  if (!outcome.ok()) return {outcome.error().to_string(), true};
  const copilot::ActionResult& result = *outcome;
  if (!result.success) return {result.error.value_or(std::string(copilot::kUnknownErrorText)), true};
  // A success without data becomes an empty text, not the word "null".
  if (!result.data || result.data->is_null()) return {"", false};
  if (result.data->is_string()) return {result.data->get<std::string>(), false};
  // The -1 writes compact JSON on one line; `replace` substitutes invalid UTF-8, where the default
  // handler would throw.
  return {result.data->dump(-1, ' ', false, json::Value::error_handler_t::replace), false};
}

boost::asio::awaitable<ToolOutcome> call_tool(std::shared_ptr<app::AppHandle> app, std::string name,
                                              json::Value arguments, copilot::ActionRunner runner) {
  if (name == kEditorContextTool) co_return co_await editor_context(std::move(app));
  copilot::ActionArgs args = copilot::action_args_from_json(arguments);
  // One await, not one in each arm of a conditional: g++ 12 destroys such an arm's result twice.
  if (!runner) runner = copilot::execute_action;
  copilot::ActionOutcome outcome = co_await runner(std::move(app), std::move(name), std::move(args));
  co_return outcome_of(outcome);
}

// Every member is written whatever `context` holds. With {"editorMode": "", "selectedActorCount":
// 2} the result has editorMode "unknown", selectedActorCount 2, primaryActor null and
// activeGraphName "EventGraph".
json::Value agent_context_value(const app::UEConnectionInfo& info, const json::Value& context) {
  json::Value v = json::Value::object();
  v["connected"] = info.connected;
  v["ueVersion"] = optional_text(info.version);
  v["projectName"] = optional_text(info.project_name);
  v["editorMode"] = text_or(context, "editorMode", "unknown");
  v["activeWindow"] = text_or(context, "activeWindow", "unknown");
  v["selectedActorCount"] = count_of(context, "selectedActorCount");
  v["primaryActor"] = value_or_null(context, "primaryActor");
  v["selectedAssetCount"] = count_of(context, "selectedAssetCount");
  v["primaryAsset"] = value_or_null(context, "primaryAsset");
  v["activeBlueprintPath"] = text_or(context, "activeBlueprintPath", nullptr);
  v["activeBlueprintName"] = text_or(context, "activeBlueprintName", nullptr);
  v["activeGraphName"] = text_or(context, "activeGraphName", "EventGraph");
  v["selectedNodeCount"] = count_of(context, "selectedNodeCount");
  v["primaryNode"] = value_or_null(context, "primaryNode");
  return v;
}

}  // namespace drovelith::mcp
