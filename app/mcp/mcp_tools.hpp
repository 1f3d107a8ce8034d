#pragma once
// The tools the MCP endpoint offers and how a call of one is carried out: the seven editor tools
// of the chat (the same names, descriptions and schemas, app/copilot/editor_tools.hpp) and
// `get_editor_context`, each call through the same approvals as the chat's and recorded in the
// same audit log, with the client's name.
//
// An editing call (`execute_python`, `execute_cmd`, `execute_ue_skill`) runs at once in the
// "autoEdit" mode or under an always-allow rule; in any other mode it waits at the approval desk
// (source "mcp", the client's name) for the user's decision. A denial, a missing editor, an
// editor error or a time limit is a result with isError and a clear text.
//
// Thread-safety: the runner keeps no state of its own; the desk, the log and the settings are
// shared and guarded by their own locks.

#include <memory>

#include "app/copilot/agent.hpp"
#include "app/copilot/approvals.hpp"
#include "app/copilot/tool_audit.hpp"
#include "app/core/app_handle.hpp"
#include "app/mcp/mcp_server.hpp"
#include "app/settings/config_manager.hpp"

namespace drovelith::mcp {

inline constexpr std::string_view kContextTool = "get_editor_context";

// tools/list's `tools`: {name, description, inputSchema} of the editor tools, then the context tool.
json::Value mcp_tool_list();

struct EditorToolDeps {
  std::shared_ptr<app::AppHandle> app;
  std::shared_ptr<copilot::LLMConfigManager> config;  // the chat mode and the rules; none: ask
  std::shared_ptr<copilot::ApprovalDesk> approvals;
  std::shared_ptr<copilot::ToolAuditLog> audit;  // may be null
  // Seams; empty means execute_action and the editor's context request.
  copilot::ActionRunner run_action;
  std::function<boost::asio::awaitable<McpToolResult>()> editor_context;
};

McpToolRunner editor_tool_runner(EditorToolDeps deps);

}  // namespace drovelith::mcp
