/*
 * Settles whether a tool call runs, is refused or waits for the user, and carries the user's
 * answer to the waiting call. The lookups and verdict_for depend only on their arguments, so the
 * chat's own permission list reaches verdict_for as a flag. A call that must ask is parked by
 * ApprovalDesk::wait under its three ids, the same ids parse_approval_answer reads from a request
 * body and decide looks up. Waiting calls and chat permissions share one mutex, which is released
 * before a sender is used or destroyed.
 */
#include "app/copilot/approvals.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "app/settings/settings.hpp"

namespace drovelith::copilot {

namespace {

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Indexed by Decision in both directions, so the order must match the enumerators: "deny" is entry
// 3 and Decision::Deny has the value 3.
constexpr std::array<std::string_view, 4> kDecisionNames = {"allow_once", "allow_chat", "allow_always", "deny"};

}  // namespace

std::string_view chat_mode_name(ChatMode mode) { return kChatModeNames[static_cast<std::size_t>(mode)]; }

std::optional<ChatMode> chat_mode_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kChatModeNames.size(); ++i) {
    if (kChatModeNames[i] == name) return static_cast<ChatMode>(i);
  }
  return std::nullopt;
}

// The read-only list is checked first, so a name in both lists would count as read-only.
std::string_view tool_risk(std::string_view tool) {
  if (listed(kReadOnlyTools, tool)) return "read_only";
  if (listed(kEditTools, tool)) return "edit";
  return "local";
}

// Filters its own copy in place, which keeps the order; the two edit modes pass the list through
// whole.
std::vector<ActionDefinition> tools_for_mode(ChatMode mode, std::vector<ActionDefinition> offered) {
  if (mode == ChatMode::JustChat) return {};
  if (mode == ChatMode::Plan) {
    std::erase_if(offered, [](const ActionDefinition& a) { return !listed(kReadOnlyTools, a.name); });
  }
  return offered;
}

// Each text starts with a blank line so that it can be appended directly to an existing prompt.
std::string mode_prompt_addition(ChatMode mode) {
  switch (mode) {
    case ChatMode::Plan:
      return "\n\n## Plan mode\n"
             "You may only look things up now; nothing in the editor may be changed. Answer with a numbered plan "
             "of the editor changes you would make (one step per line: what, where, and the tool you would use). "
             "The user will review the plan and may ask you to carry it out.";
    case ChatMode::JustChat:
      return "\n\n## Chat only\nNo tools are available in this conversation. Answer in words and code examples only; "
             "do not claim to have changed anything in the editor.";
    default:
      return {};
  }
}

std::string_view decision_name(Decision d) { return kDecisionNames[static_cast<std::size_t>(d)]; }

std::optional<Decision> decision_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kDecisionNames.size(); ++i) {
    if (kDecisionNames[i] == name) return static_cast<Decision>(i);
  }
  return std::nullopt;
}

std::string_view decided_by_name(DecidedBy by) {
  switch (by) {
    case DecidedBy::User: return "user";
    case DecidedBy::Rule: return "rule";
    case DecidedBy::Chat: return "chat";
    case DecidedBy::Mode: return "mode";
  }
  return "mode";
}

// The first matching check wins, and its DecidedBy value records why. For "execute_cmd" in
// AskBeforeEdit, a listed rule gives Rule even if the chat also allows it; the chat flag alone
// gives Chat; with neither, the user is asked.
Verdict verdict_for(ChatMode mode, std::string_view tool, bool offered, const std::vector<std::string>& always_allow,
                    bool allowed_for_chat) {
  if (mode == ChatMode::AutoEdit) return {false, true, DecidedBy::Mode};
  if ((mode == ChatMode::Plan || mode == ChatMode::JustChat) && !offered) return {false, false, DecidedBy::Mode};
  if (!listed(kEditTools, tool)) return {false, true, DecidedBy::Mode};
  if (std::find(always_allow.begin(), always_allow.end(), tool) != always_allow.end()) {
    return {false, true, DecidedBy::Rule};
  }
  if (allowed_for_chat) return {false, true, DecidedBy::Chat};
  return {true, false, DecidedBy::User};
}

Result<ApprovalAnswer, std::string> parse_approval_answer(std::string_view body) {
  auto value = json::parse(body);
  if (!value.ok()) return Err{"Invalid JSON: " + value.error().text()};
  if (!value->is_object()) return Err{std::string("The body must be a JSON object")};
  ApprovalAnswer out;
  // Fields are read in this order and the first bad one ends the parse, so the error names only
  // that one.
  for (auto [key, into] : {std::pair<const char*, std::string*>{"threadId", &out.thread_id},
                           {"runId", &out.run_id},
                           {"toolCallId", &out.tool_call_id}}) {
    auto it = value->find(key);
    if (it == value->end() || !it->is_string()) return Err{std::string("Missing or non-string field: ") + key};
    *into = it->get<std::string>();
  }
  auto decision = value->find("decision");
  if (decision == value->end() || !decision->is_string()) return Err{std::string("Missing or non-string field: decision")};
  auto named = decision_from_name(decision->get<std::string>());
  if (!named) return Err{"Unknown decision: " + decision->get<std::string>()};
  out.decision.decision = *named;
  // An absent, null or empty reason leaves the field unset, so a reason that is present has text.
  if (auto reason = value->find("reason"); reason != value->end() && !reason->is_null()) {
    if (!reason->is_string()) return Err{std::string("The field reason must be a string")};
    if (!reason->get_ref<const std::string&>().empty()) out.decision.reason = reason->get<std::string>();
  }
  return out;
}

boost::asio::awaitable<std::optional<UserDecision>> ApprovalDesk::wait(
    ApprovalRequest request, std::function<boost::asio::awaitable<void>()> announce) {
  auto [sender, receiver] = Oneshot<UserDecision>::create();
  Key key{request.thread_id, request.run_id, request.tool_call_id};
  std::uint64_t order = 0;
  {
    std::lock_guard lk(mu_);
    // Returns before the cleanup guard exists, so a duplicate request cannot remove the entry of
    // the call already waiting.
    if (waiting_.count(key)) co_return std::nullopt;
    order = next_order_++;
    waiting_.emplace(key, Waiting{request, order, std::move(sender)});
  }
  // Whatever ends the wait (a decision, a cancellation, the frame's destruction), the key goes.
  struct Forget {
    ApprovalDesk* desk;
    const Key& key;
    std::uint64_t order;
    ~Forget() { desk->forget(key, order); }
  } forget{this, key, order};
  // Runs with the mutex released, so the callback may itself call the desk, for example waiting(),
  // without deadlock.
  if (on_waiting) on_waiting(request);
  if (announce) co_await announce();
  auto got = co_await receiver.async_receive(boost::asio::use_awaitable);
  // Nothing means that no decision came, which callers can tell apart from an explicit Deny.
  if (!got.ok()) co_return std::nullopt;
  co_return std::move(got).value();
}

// The order number guards against a reused key. If wait 4 was decided and wait 5 registered the
// same ids before wait 4 cleaned up, forget(key, 4) finds order 5 and leaves it alone.
void ApprovalDesk::forget(const Key& key, std::uint64_t order) {
  std::optional<Oneshot<UserDecision>::Sender> dropped;  // destroyed outside the lock
  std::lock_guard lk(mu_);
  auto it = waiting_.find(key);
  if (it != waiting_.end() && it->second.order == order) {
    dropped.emplace(std::move(it->second.sender));
    waiting_.erase(it);
  }
}

bool ApprovalDesk::decide(const std::string& thread_id, const std::string& run_id, const std::string& tool_call_id,
                          UserDecision decision) {
  std::optional<Oneshot<UserDecision>::Sender> sender;
  {
    std::lock_guard lk(mu_);
    auto it = waiting_.find(Key{thread_id, run_id, tool_call_id});
    if (it == waiting_.end()) return false;
    // Taking the sender and erasing the entry under one lock means that of two decisions for the
    // same call only the first finds it.
    sender.emplace(std::move(it->second.sender));
    waiting_.erase(it);
  }
  return sender->send(std::move(decision)).ok();
}

std::vector<ApprovalRequest> ApprovalDesk::waiting() const {
  std::vector<std::pair<std::uint64_t, ApprovalRequest>> all;
  {
    std::lock_guard lk(mu_);
    for (const auto& [key, w] : waiting_) all.emplace_back(w.order, w.request);
  }
  // The map iterates by key, so arrival order has to be restored from the order numbers.
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ApprovalRequest> out;
  for (auto& [order, r] : all) out.push_back(std::move(r));
  return out;
}

void ApprovalDesk::allow_for_chat(const std::string& thread_id, const std::string& tool) {
  std::lock_guard lk(mu_);
  chat_allowed_[thread_id].insert(tool);
}

bool ApprovalDesk::allowed_for_chat(const std::string& thread_id, const std::string& tool) const {
  std::lock_guard lk(mu_);
  // Uses find so that asking about an unknown thread adds no entry.
  auto it = chat_allowed_.find(thread_id);
  return it != chat_allowed_.end() && it->second.count(tool) != 0;
}

}  // namespace drovelith::copilot
