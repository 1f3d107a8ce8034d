#pragma once
// agent_event_stream: one agent run. It announces the run, then repeats iterations: ask the
// model for a streamed answer to the conversation so far, turn every streamed piece into AG-UI
// events, carry out the first complete tool call of the iteration, append the call and its
// result to the conversation, and ask again. Every ending is one final event, RUN_FINISHED or
// RUN_ERROR; the run never fails as a whole.
//
// The run is produced lazily: it starts when it is awaited and hands each event's data text to
// its sink, advancing only when the sink has delivered it. A sink that reports its consumer gone
// abandons the run where it is: no further event, no observers, no report, and the active-stream
// slot is left alone. Destroying or cancelling the awaiting coroutine abandons it the same way,
// dropping a model stream (and so its provider connection) or a tool call in progress.
//
// Each model call that reports its token usage gets one CUSTOM event named "usage" (value
// {"inputTokens", "outputTokens", "cachedTokens"?, "reasoningTokens"?}) once the call's output is
// closed, so before the run's final event.
//
// Stop (the cancellation token) ends the run at once wherever it waits: for the answer's head,
// for the next piece of the answer (the provider transfer is stopped), for the user's decision on
// a call (the call is forgotten; a late decision finds nothing), or for a tool (its wait is
// abandoned; a late editor reply is dropped).
//
// Tool calls: each is first judged by the run's chat mode and rules (approvals.hpp). A call that
// needs the user is announced after its TOOL_CALL_ARGS by a CUSTOM event "approval_requested"
// (value {toolCallId, toolName, args, risk, threadId, runId}) and waits; a refused call is not
// carried out and its result tells the model so. Every call carried out or refused is appended
// to the audit log. What is open is closed, then RUN_ERROR "Generation
// cancelled by user". A provider that sends nothing for the silence limit ends the run the same
// way with a RUN_ERROR of its own. Every RUN_ERROR of the run carries a `code` (run_failure.hpp).
//
// The stream always stays well formed for an AG-UI client: a tool call start whose call is never
// carried out gets its TOOL_CALL_END, a reasoning still open when the model stream ends is closed,
// and reasoning content that arrives with no reasoning open opens one (with a new id) first.
//
// Thread-safety: a run owns all its state and takes one step at a time; it takes one lock, the
// active-stream slot's write lock, once at its end. Several runs may go on at once.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/agui/types.hpp"
#include "app/copilot/action.hpp"
#include "app/copilot/approvals.hpp"
#include "app/copilot/event_subscriber.hpp"
#include "app/copilot/run_failure.hpp"
#include "app/copilot/tool_audit.hpp"
#include "app/core/app_handle.hpp"
#include "app/llm/llm.hpp"
#include "app/llm/llm_client.hpp"
#include "app/settings/model_config.hpp"
#include "drovelith/support/cancellation_token.hpp"
#include "drovelith/support/guarded.hpp"
#include "drovelith/support/result.hpp"

namespace drovelith::copilot {

// The cancellation token of the latest run, or nothing; shared by the service and every run.
using ActiveStreamSlot = std::shared_ptr<RwGuarded<std::optional<CancellationToken>>>;

ActiveStreamSlot make_active_stream_slot();

// The streaming call of one iteration; the real one is start_llm_stream.
using StreamStarter = std::function<boost::asio::awaitable<Result<LlmChunkStreamPtr, LlmError>>(
    LlmClient client, const std::vector<Message>& history, const std::string& system_prompt,
    const std::vector<ActionDefinition>& actions, const std::optional<std::string>& reasoning_effort)>;

// One tool call; the real one is execute_action.
using ActionRunner = std::function<boost::asio::awaitable<ActionOutcome>(std::shared_ptr<app::AppHandle> app,
                                                                         std::string name, ActionArgs args)>;

// Hands one server-sent event's data text to the consumer; completes once the consumer has taken
// it (queued it for the client, in order), with false when the consumer has gone away.
using EventSink = std::function<boost::asio::awaitable<bool>(std::string data)>;

inline constexpr std::chrono::milliseconds kDefaultProviderSilenceLimit{300000};

// What the chat start hands to a run, all owned by the run.
struct AgentRunInputs {
  std::shared_ptr<app::AppHandle> app;
  LLMModelConfig model;
  std::string system_prompt;
  std::vector<Message> messages;
  // The page's id of each of `messages` ("" where it sent none), for the conversation's record.
  std::vector<std::string> message_ids;
  std::vector<ActionDefinition> actions;
  std::optional<std::string> thread_id;
  std::uint64_t max_iterations = 50;
  CancellationToken cancel;
  ActiveStreamSlot active_stream;
  // The language of the run's error texts.
  UiLanguage language = UiLanguage::English;
  // How long the provider may send nothing (before the answer's head, or between pieces of the
  // answer) before the run ends; zero: no limit.
  std::chrono::milliseconds provider_silence_limit{kDefaultProviderSilenceLimit};
  // Seams; empty means the real call.
  StreamStarter start_stream;
  ActionRunner run_action;
  // How tool calls are carried out (approvals.hpp). `actions` is what the mode offers. Without a
  // desk every call runs at once, as in "autoEdit".
  ChatMode mode = ChatMode::AutoEdit;
  std::shared_ptr<ApprovalDesk> approvals;
  std::vector<std::string> always_allow;
  // Stores an always-allow rule chosen while the run waited; empty: kept for this run only.
  std::function<boost::asio::awaitable<void>(std::string tool)> remember_always;
  // Where every call is recorded; none: not recorded.
  std::shared_ptr<ToolAuditLog> audit;
};

// The name of the CUSTOM event of a call that waits for the user, and the result a refused call
// gives the model.
inline constexpr std::string_view kApprovalRequestedEvent = "approval_requested";
inline constexpr std::string_view kDeniedByUser = "denied by the user";
inline constexpr std::string_view kNotInThisMode = "This tool is not available in the current chat mode";

// The given text (also an empty one), or a new version-4 UUID.
std::string id_or_new_uuid(const std::optional<std::string>& id);

// The RUN_ERROR message of a run whose model gave neither text nor a tool call.
extern const std::string_view kEmptyResponseMessage;

// Runs the agent until its final event or until the sink reports its consumer gone.
boost::asio::awaitable<void> agent_event_stream(AgentRunInputs inputs, EventSink sink);

}  // namespace drovelith::copilot
