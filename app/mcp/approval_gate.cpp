#include "app/mcp/approval_gate.hpp"

#include <chrono>
#include <utility>

#include "app/copilot/action.hpp"
#include "app/settings/commands.hpp"
#include "drovelith/support/blocking_work.hpp"
#include "drovelith/support/uuid.hpp"

namespace drovelith::mcp {

namespace asio = boost::asio;

namespace {

std::int64_t unix_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::uint64_t ms_since(std::chrono::steady_clock::time_point from) {
  const auto d = std::chrono::steady_clock::now() - from;
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

struct GateRules {
  copilot::ChatMode mode = copilot::ChatMode::AskBeforeEdit;
  std::vector<std::string> always_allow;
};

GateRules read_rules(const std::shared_ptr<copilot::LLMConfigManager>& config) {
  GateRules rules;
  if (!config) return rules;
  auto settings = config->load_settings();
  if (!settings) return rules;
  if (settings->agent.chat_mode == copilot::chat_mode_name(copilot::ChatMode::AutoEdit)) {
    rules.mode = copilot::ChatMode::AutoEdit;
  }
  rules.always_allow = settings->agent.always_allow_tools;
  return rules;
}

void publish(const ApprovalGateOptions& o, const McpActivity& activity) {
  if (o.activity) o.activity->record(activity);
  (void)o.app->emit(kActivityEvent, activity.to_json());
}

asio::awaitable<ToolOutcome> gate_call(ApprovalGateOptions o, McpCall call) {
  const std::string thread_id = "mcp-" + call.session_id;
  McpActivity activity;
  activity.id = new_uuid_v4();
  activity.client = call.client.name;
  activity.tool = call.tool;
  activity.args = call.arguments;
  activity.started_ms = unix_now_ms();

  copilot::AuditEntry audit;
  audit.source = "mcp";
  audit.client = call.client.name;
  audit.thread_id = thread_id;
  audit.run_id = call.session_id;
  audit.tool_call_id = activity.id;
  audit.tool = call.tool;
  audit.args = call.arguments;

  auto config = o.config;
  const GateRules rules = co_await run_blocking([&] { return read_rules(config); });
  const bool for_session = o.approvals && o.approvals->allowed_for_chat(thread_id, call.tool);
  const copilot::Verdict verdict = o.approvals ? copilot::verdict_for(rules.mode, call.tool, true, rules.always_allow, for_session)
                                               : copilot::Verdict{false, true, copilot::DecidedBy::Mode};
  audit.decided_by = std::string(copilot::decided_by_name(verdict.by));
  audit.decision = verdict.allowed ? "allow" : "deny";
  const auto asked_at = std::chrono::steady_clock::now();
  bool allowed = verdict.allowed;
  if (verdict.ask) {
    activity.state = "waiting";
    publish(o, activity);
    copilot::ApprovalRequest request;
    request.source = "mcp";
    request.client = call.client.name;
    request.thread_id = thread_id;
    request.run_id = call.session_id;
    request.tool_call_id = activity.id;
    request.tool_name = call.tool;
    request.args = call.arguments;
    std::optional<copilot::UserDecision> decision = co_await o.approvals->wait(std::move(request));
    audit.waited_ms = ms_since(asked_at);
    if (!decision) {
      audit.outcome = "cancelled";
      if (o.audit) o.audit->append(audit);
      activity.state = "done";
      activity.outcome = "cancelled";
      activity.decided_by = audit.decided_by;
      publish(o, activity);
      co_return ToolOutcome{"the call was cancelled before the user decided", true};
    }
    audit.decided_by = std::string(copilot::decided_by_name(copilot::DecidedBy::User));
    audit.decision = std::string(copilot::decision_name(decision->decision));
    audit.reason = decision->reason;
    allowed = decision->decision != copilot::Decision::Deny;
    if (decision->decision == copilot::Decision::AllowChat) o.approvals->allow_for_chat(thread_id, call.tool);
    if (decision->decision == copilot::Decision::AllowAlways && config) {
      const std::string tool = call.tool;
      co_await run_blocking([&] { (void)copilot::add_always_allow_rule(tool, *config); });
    }
  }
  activity.decided_by = audit.decided_by;
  if (!allowed) {
    audit.outcome = "denied";
    if (o.audit) o.audit->append(audit);
    activity.state = "done";
    activity.outcome = "denied";
    publish(o, activity);
    co_return ToolOutcome{denial_text(audit.reason), true};
  }
  activity.state = "running";
  publish(o, activity);
  const auto started = std::chrono::steady_clock::now();
  ToolOutcome outcome = co_await call_tool(o.app, call.tool, call.arguments, o.run_action);
  audit.duration_ms = ms_since(started);
  audit.outcome = outcome.is_error ? "failure" : "success";
  if (o.audit) o.audit->append(audit);
  activity.state = "done";
  activity.outcome = audit.outcome;
  activity.duration_ms = audit.duration_ms;
  publish(o, activity);
  co_return outcome;
}

}  // namespace

json::Value McpActivity::to_json() const {
  json::Value v = json::Value::object();
  v["id"] = id;
  v["client"] = client;
  v["tool"] = tool;
  v["args"] = args;
  v["state"] = state;
  v["outcome"] = outcome.empty() ? json::Value(nullptr) : json::Value(outcome);
  v["decidedBy"] = decided_by;
  v["startedMs"] = started_ms;
  v["durationMs"] = duration_ms;
  return v;
}

void ActivityLog::record(const McpActivity& activity) {
  std::lock_guard lock(mu_);
  for (auto& e : entries_) {
    if (e.id == activity.id) {
      e = activity;
      return;
    }
  }
  entries_.push_back(activity);
  while (entries_.size() > kActivityEntries) entries_.pop_front();
}

std::vector<McpActivity> ActivityLog::recent() const {
  std::lock_guard lock(mu_);
  return {entries_.begin(), entries_.end()};
}

std::string denial_text(const std::optional<std::string>& reason) {
  std::string text(kDeniedText);
  if (reason && !reason->empty()) text += ": " + *reason;
  return text;
}

ToolCaller make_approving_caller(ApprovalGateOptions options) {
  return [options = std::move(options)](McpCall call) { return gate_call(options, std::move(call)); };
}

}  // namespace drovelith::mcp
