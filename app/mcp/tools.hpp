#pragma once
// The tools the MCP endpoint offers: the seven editor tools, with the names, descriptions and
// JSON schemas the chat sends (the one data file, app/copilot/editor_tools.hpp), then
// `get_editor_context`, the editor's state as the chat's prompt shows it.
//
// A call's outcome is MCP text content. A failure (no editor connected, an argument the tool
// refuses, the editor's own error, a time limit) is a result with isError true and the text the
// chat's model would read; it is never a JSON-RPC error.
//
// Thread-safety: the list is built once and immutable; call_tool keeps no state between calls.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "app/copilot/agent.hpp"
#include "app/core/app_handle.hpp"
#include "drovelith/support/json_reader.hpp"

namespace drovelith::mcp {

inline constexpr std::string_view kEditorContextTool = "get_editor_context";

// [{"name", "description", "inputSchema"}, ...]: the editor tools in the chat's order, then
// get_editor_context.
const json::Value& tool_list();

// Whether `name` is one of tool_list()'s.
bool is_tool(std::string_view name);

struct ToolOutcome {
  std::string text;
  bool is_error = false;

  bool operator==(const ToolOutcome&) const = default;
};

// {"content": [{"type": "text", "text": ...}], "isError": ...}
json::Value call_result(const ToolOutcome& outcome);

// The MCP form of an action's outcome: the data (a text as it is, other JSON written out) or
// the error text with isError.
ToolOutcome outcome_of(const copilot::ActionOutcome& outcome);

// Runs the tool `name` (one of tool_list()'s) with `arguments` (an object; anything else counts as
// no arguments). Editor tools go through `runner` (empty: copilot::execute_action), the same seam
// the chat's runs use.
boost::asio::awaitable<ToolOutcome> call_tool(std::shared_ptr<app::AppHandle> app, std::string name,
                                              json::Value arguments, copilot::ActionRunner runner);

// The editor's state as the chat's context entry holds it: connected, ueVersion, projectName and
// the current context's members with the page's defaults.
json::Value agent_context_value(const app::UEConnectionInfo& info, const json::Value& context);

}  // namespace drovelith::mcp
