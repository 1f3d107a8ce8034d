#pragma once
// The same approvals for MCP calls as for the chat's: the chat mode and the "always allow" rules
// of the agent settings decide, and a call that needs the user waits on the shared ApprovalDesk
// (whose on_waiting brings the sidebar up with the card, naming the client). Every call goes to
// the audit log with source "mcp" and the client's name, and to the activity list the sidebar
// shows.
//
// The chat modes are the chat's; for MCP clients they mean: "autoEdit" runs every call at once,
// every other mode lets read-only calls run and makes the editing tools (kEditTools) wait. An MCP
// client has no plan to carry out and is not the chat, so "plan" and "justChat" do not refuse its
// calls; they only keep it asking. "Allow for this chat" covers the client's session.
//
// A denial is a result with isError and "denied by the user" (and the reason); a wait ended by
// the client going away is "cancelled" in the log.
//
// Thread-safety: the caller and ActivityLog may be used from any thread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/copilot/approvals.hpp"
#include "app/copilot/tool_audit.hpp"
#include "app/mcp/server.hpp"
#include "app/settings/config_manager.hpp"

namespace drovelith::mcp {

// The page event of a call that waits: {"toolCallId", "toolName", "args", "risk", "threadId",
// "runId", "client"}, the fields the approval card and POST /copilot/approve take.
inline constexpr std::string_view kApprovalRequestedEvent = "mcp-approval-requested";
// The page event of each change of a call: McpActivity::to_json.
inline constexpr std::string_view kActivityEvent = "mcp-activity";
inline constexpr std::string_view kDeniedText = "denied by the user";
inline constexpr std::size_t kActivityEntries = 50;

// One call as the sidebar lists it.
struct McpActivity {
  std::string id;  // the call's id (the approval's toolCallId)
  std::string client;
  std::string tool;
  json::Value args = json::Value::object();
  std::string state;    // "waiting", "running", "done"
  std::string outcome;  // when done: "success", "failure", "denied", "cancelled"
  std::string decided_by;
  std::int64_t started_ms = 0;  // Unix milliseconds
  std::uint64_t duration_ms = 0;

  // {"id", "client", "tool", "args", "state", "outcome" (null until done), "decidedBy",
  // "startedMs", "durationMs"}
  json::Value to_json() const;
};

// The latest kActivityEntries calls, newest last.
class ActivityLog {
 public:
  // Adds the call, or replaces the entry with its id.
  void record(const McpActivity& activity);
  std::vector<McpActivity> recent() const;

 private:
  mutable std::mutex mu_;
  std::deque<McpActivity> entries_;  // guarded by mu_
};

struct ApprovalGateOptions {
  std::shared_ptr<app::AppHandle> app;
  std::shared_ptr<copilot::LLMConfigManager> config;  // the mode and the rules; null: ask for edits
  std::shared_ptr<copilot::ApprovalDesk> approvals;
  std::shared_ptr<copilot::ToolAuditLog> audit;  // may be null
  std::shared_ptr<ActivityLog> activity;         // may be null
  copilot::ActionRunner run_action;              // empty: the real actions
};

// The endpoint's ToolCaller with the approvals above.
ToolCaller make_approving_caller(ApprovalGateOptions options);

// The denial's text: kDeniedText, then ": " and the reason when one was given.
std::string denial_text(const std::optional<std::string>& reason);

}  // namespace drovelith::mcp
