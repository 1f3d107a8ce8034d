/*
 * Carries out a tool call from an MCP client under the chat's approval rules and turns what comes
 * of it into a text with an error flag. The runner reads the mode and the rules from the settings,
 * gets a verdict, waits at the approval desk if the verdict asks for it, then executes the action
 * and formats its outcome. One audit entry is filled in along that path and appended once the
 * outcome is known. The context tool branches off before the settings are read.
 */
#include "app/mcp/mcp_tools.hpp"

#include <chrono>
#include <optional>

#include "app/agui/events.hpp"
#include "app/commands/ue_context.hpp"
#include "app/copilot/action.hpp"
#include "app/copilot/editor_tools.hpp"
#include "app/settings/commands.hpp"
#include "drovelith/support/blocking_work.hpp"
#include "drovelith/support/uuid.hpp"

namespace drovelith::mcp {

namespace asio = boost::asio;

namespace {

std::string mcp_tool_text(const json::Value& v) {
  std::string out;
  copilot::write_json_value(v, out);
  return out;
}

// A failed request and a null context both become error results, so the client gets a readable
// text in either case.
asio::awaitable<McpToolResult> context_of(std::shared_ptr<app::AppHandle> app) {
  auto context = co_await app::get_ue_context(app->state().server);
  if (!context.ok()) co_return McpToolResult{context.error(), true};
  if (context->is_null()) co_return McpToolResult{"The editor reported no context", true};
  co_return McpToolResult{mcp_tool_text(*context), false};
}

}  // namespace

json::Value mcp_tool_list() {
  json::Value tools = json::Value::array();
  for (const auto& t : copilot::editor_tool_definitions()) {
    tools.push_back(json::Value{{"name", t.name}, {"description", t.description}, {"inputSchema", t.parameters}});
  }
  // Listed last and with an empty schema: the runner answers this tool without looking at the
  // arguments.
  tools.push_back(json::Value{
      {"name", std::string(kContextTool)},
      {"description", "The Unreal Editor's current state as the assistant sees it: editor mode, active window, "
                      "selected actors and assets, the open Blueprint and graph, selected nodes."},
      {"inputSchema", {{"type", "object"}, {"properties", json::Value::object()}, {"required", json::Value::array()}}}});
  return tools;
}

McpToolRunner editor_tool_runner(EditorToolDeps deps) {
  // Copies of the runner share this one object, and a running call keeps only a reference to it.
  // Some copy of the runner must therefore outlive the calls it started.
  auto shared = std::make_shared<EditorToolDeps>(std::move(deps));
  return [shared](McpToolCall call) -> asio::awaitable<McpToolResult> {
    const EditorToolDeps& d = *shared;
    if (call.name == kContextTool) {
      if (d.editor_context) co_return co_await d.editor_context();
      co_return co_await context_of(d.app);
    }
    // Asking is the fallback when there is no config, the settings do not load or the mode's name
    // is unknown.
    copilot::ChatMode mode = copilot::ChatMode::AskBeforeEdit;
    std::vector<std::string> rules;
    if (d.config) {
      auto settings = co_await run_blocking([&] { return d.config->load_settings(); });
      if (settings.ok()) {
        mode = copilot::chat_mode_from_name(settings->agent.chat_mode).value_or(mode);
        rules = settings->agent.always_allow_tools;
      }
    }
    // Another client is not a chat: its calls are offered all tools, and only "autoEdit" or a
    // rule lets an editing call through without the user.
    if (mode != copilot::ChatMode::AutoEdit) mode = copilot::ChatMode::AskBeforeEdit;
    // Also the key for "allow in this chat": session "ab12" becomes thread "mcp:ab12", so such an
    // approval covers that one MCP session and no other.
    const std::string thread = "mcp:" + call.session_id;
    const copilot::Verdict verdict =
        copilot::verdict_for(mode, call.name, true, rules, d.approvals && d.approvals->allowed_for_chat(thread, call.name));
    copilot::AuditEntry audit;
    audit.source = "mcp";
    audit.client = call.client.empty() ? "unknown client" : call.client;
    audit.thread_id = thread;
    audit.run_id = call.session_id;
    audit.tool_call_id = new_uuid_v4();
    audit.tool = call.name;
    audit.args = call.arguments;
    // Provisional when the verdict asks: the user's answer replaces both fields below.
    audit.decided_by = std::string(copilot::decided_by_name(verdict.by));
    audit.decision = verdict.allowed ? "allow" : "deny";
    const auto asked_at = std::chrono::steady_clock::now();
    if (verdict.ask) {
      // Without a desk a call that needs a decision ends here and is not executed.
      if (!d.approvals) co_return McpToolResult{"No one can approve this call", true};
      copilot::ApprovalRequest request;
      request.source = "mcp";
      request.client = audit.client;
      request.thread_id = thread;
      request.run_id = call.session_id;
      request.tool_call_id = audit.tool_call_id;
      request.tool_name = call.name;
      request.args = call.arguments;
      // Cancelled with this coroutine (the client gone): the desk forgets the call.
      struct Cancelled {
        const EditorToolDeps& d;
        copilot::AuditEntry& audit;
        bool done = false;
        ~Cancelled() {
          if (!done && d.audit) {
            audit.outcome = "cancelled";
            d.audit->append(audit);
          }
        }
      } on_cancel{d, audit};
      auto decision = co_await d.approvals->wait(std::move(request));
      // Set straight after the wait, so that the destructor does not append a second entry when
      // one of the paths below returns.
      on_cancel.done = true;
      audit.waited_ms = copilot::elapsed_ms(std::chrono::steady_clock::now() - asked_at);
      if (!decision) {
        audit.outcome = "cancelled";
        if (d.audit) d.audit->append(audit);
        co_return McpToolResult{"The call was not decided", true};
      }
      audit.decision = std::string(copilot::decision_name(decision->decision));
      audit.decided_by = "user";
      audit.reason = decision->reason;
      if (decision->decision == copilot::Decision::Deny) {
        audit.outcome = "denied";
        if (d.audit) d.audit->append(audit);
        std::string text = std::string(copilot::kDeniedByUser);
        if (decision->reason) text += ": " + *decision->reason;
        co_return McpToolResult{std::move(text), true};
      }
      // Stored by thread and tool name, the same pair that is looked up for the verdict, so the
      // session's next call of this tool can pass without a question.
      if (decision->decision == copilot::Decision::AllowChat) d.approvals->allow_for_chat(thread, call.name);
      if (decision->decision == copilot::Decision::AllowAlways && d.config) {
        // The result is dropped on purpose of the flow: a rule that cannot be saved does not stop
        // the call the user has just approved.
        co_await run_blocking([&] { (void)copilot::add_always_allow_rule(call.name, *d.config); });
      }
    }
    // Taken after the decision, so waiting and running are counted apart: 5 s at the desk and 2 s
    // of work give about 5000 in waited_ms and 2000 in duration_ms.
    const auto started = std::chrono::steady_clock::now();
    copilot::ActionArgs args = copilot::action_args_from_json(call.arguments);
    // Not a conditional expression: GCC 12 destroys the result of a co_await inside one twice.
    std::optional<copilot::ActionOutcome> outcome_of;
    if (d.run_action) {
      outcome_of.emplace(co_await d.run_action(d.app, call.name, std::move(args)));
    } else {
      outcome_of.emplace(co_await copilot::execute_action(d.app, call.name, std::move(args)));
    }
    copilot::ActionOutcome& outcome = *outcome_of;
    audit.duration_ms = copilot::elapsed_ms(std::chrono::steady_clock::now() - started);
    // Two levels of failure: no outcome at all, or an outcome that reports failure. ok() must be
    // tested first, as `success` is read from the value.
    const bool ok = outcome.ok() && outcome->success;
    audit.outcome = ok ? "success" : "failure";
    if (d.audit) d.audit->append(audit);
    const json::Value content = copilot::tool_result_content(outcome);
    // A tool that succeeds without "data" gives an empty text, which is still a success.
    if (ok) co_return McpToolResult{content.contains("data") ? mcp_tool_text(content["data"]) : "", false};
    co_return McpToolResult{content.value("error", std::string("The tool failed")), true};
  };
}

}  // namespace drovelith::mcp
