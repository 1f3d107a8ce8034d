#pragma once
// Approvals: what decides whether a tool call of the model (or of another client of the editor's
// tools) runs, and the wait for the user's decision where one is needed.
//
// The chat mode says which tools the model is offered and which calls wait:
//  - "askBeforeEdit" (the default): every tool is offered; the editing tools (kEditTools) wait
//    for the user unless an always-allow rule or an earlier "allow for this chat" covers them.
//  - "autoEdit": every tool is offered and every call runs at once.
//  - "plan": only the read-only tools (kReadOnlyTools) are offered; the model is asked for a
//    numbered plan.
//  - "justChat": no tool is offered.
// A call of a tool the mode does not offer is refused by the mode (a model can name a tool it was
// not given). Read-only tools and tools of neither class run at once wherever they are offered.
//
// ApprovalDesk holds the calls that wait. A wait is keyed by (threadId, runId, toolCallId);
// decide() hands the user's decision to the waiting call. A wait ends with the decision or, when
// the waiting coroutine is cancelled (Stop, the client leaving), with nothing; either way the key
// is gone afterwards, so a late decision finds nothing (404 on the wire).
//
// Thread-safety: every member may be called from any thread; one mutex guards the tables and is
// never held across an await or while a waiter is resumed.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/agui/types.hpp"
#include "drovelith/support/json_reader.hpp"
#include "drovelith/support/oneshot.hpp"

namespace drovelith::copilot {

enum class ChatMode { AskBeforeEdit, AutoEdit, Plan, JustChat };

// The stored name ("askBeforeEdit", ...) and back; an unknown name gives nothing.
std::string_view chat_mode_name(ChatMode mode);
std::optional<ChatMode> chat_mode_from_name(std::string_view name);

inline constexpr std::array<std::string_view, 4> kReadOnlyTools = {"search_node_templates", "search_blueprint_nodes",
                                                                   "search_ue_skills", "load_skill_rules"};
inline constexpr std::array<std::string_view, 3> kEditTools = {"execute_python", "execute_cmd", "execute_ue_skill"};

// "read_only", "edit", or "local" for any other tool (show_blueprint touches nothing).
std::string_view tool_risk(std::string_view tool);

// The tools of `offered` that `mode` sends to the model, in their order.
std::vector<ActionDefinition> tools_for_mode(ChatMode mode, std::vector<ActionDefinition> offered);

// What the system prompt gains in `mode` (empty for the two edit modes).
std::string mode_prompt_addition(ChatMode mode);

enum class Decision { AllowOnce, AllowChat, AllowAlways, Deny };
// "allow_once", "allow_chat", "allow_always", "deny" and back.
std::string_view decision_name(Decision d);
std::optional<Decision> decision_from_name(std::string_view name);

struct UserDecision {
  Decision decision = Decision::Deny;
  std::optional<std::string> reason;
};

// One call that may need the user's word.
struct ApprovalRequest {
  std::string source = "chat";  // "chat", or "mcp" for a call from another client
  std::string client;           // that client's name; empty for the chat
  std::string thread_id;
  std::string run_id;
  std::string tool_call_id;
  std::string tool_name;
  json::Value args = json::Value::object();
};

// Who let a call run or refused it, as the audit log names it.
enum class DecidedBy { User, Rule, Chat, Mode };
std::string_view decided_by_name(DecidedBy by);

// The verdict on a call before any wait: run or refuse now, or ask the user.
struct Verdict {
  bool ask = false;        // the user decides; the two fields below are then unused
  bool allowed = false;
  DecidedBy by = DecidedBy::Mode;
};

// The decision a call gets without the user: the mode, then the always-allow rules, then the
// thread's "allow for this chat" list.
Verdict verdict_for(ChatMode mode, std::string_view tool, bool offered, const std::vector<std::string>& always_allow,
                    bool allowed_for_chat);

// The answer of POST /copilot/approve's body reader.
struct ApprovalAnswer {
  std::string thread_id;
  std::string run_id;
  std::string tool_call_id;
  UserDecision decision;
};
// Reads {"threadId", "runId", "toolCallId", "decision", "reason"?}: strings all, `decision` one of
// the four names, `reason` a string or null. The failure text names what is wrong.
Result<ApprovalAnswer, std::string> parse_approval_answer(std::string_view body);

class ApprovalDesk {
 public:
  ApprovalDesk() = default;
  ApprovalDesk(const ApprovalDesk&) = delete;
  ApprovalDesk& operator=(const ApprovalDesk&) = delete;

  // Called (outside the desk's lock) whenever a call starts waiting; for a front end that must
  // come up to show it. Set before the first wait.
  std::function<void(const ApprovalRequest&)> on_waiting;

  // Waits for the user's decision on `request`. Completes with it, or with nothing when this
  // coroutine is cancelled or the same key is already waiting. The key is gone when this ends.
  // `announce` (if any) runs once the key is waiting and before the wait, so a decision sent as
  // soon as the user is told of the call finds it.
  boost::asio::awaitable<std::optional<UserDecision>> wait(ApprovalRequest request,
                                                           std::function<boost::asio::awaitable<void>()> announce = {});

  // Hands `decision` to the call waiting under the key. False when none waits (never asked,
  // decided already, or its run has ended).
  bool decide(const std::string& thread_id, const std::string& run_id, const std::string& tool_call_id,
              UserDecision decision);

  // The calls waiting now, oldest first.
  std::vector<ApprovalRequest> waiting() const;

  // The thread's "allow for this chat" list.
  void allow_for_chat(const std::string& thread_id, const std::string& tool);
  bool allowed_for_chat(const std::string& thread_id, const std::string& tool) const;

 private:
  using Key = std::tuple<std::string, std::string, std::string>;
  struct Waiting {
    ApprovalRequest request;
    std::uint64_t order;
    Oneshot<UserDecision>::Sender sender;
  };
  void forget(const Key& key, std::uint64_t order);

  mutable std::mutex mu_;
  std::map<Key, Waiting> waiting_;                              // guarded by mu_
  std::map<std::string, std::set<std::string>> chat_allowed_;  // guarded by mu_
  std::uint64_t next_order_ = 0;                                // guarded by mu_
};

}  // namespace drovelith::copilot
