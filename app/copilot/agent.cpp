/*
 * Drives one agent run: it calls the model, streams the answer to a sink as events, carries out
 * the tool call the model asks for and calls the model again with the result, until an answer
 * comes without a call. Each pass has its own IterationState, while history, ids and the
 * seen-anything flags belong to the run. Waits on the model, the user and tools go through
 * guarded(), which lets a cancellation end them. Whatever was opened in the event stream is closed
 * before the final event. A consumer that has gone ends the run by exception instead, with no
 * final event.
 */
#include "app/copilot/agent.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>
#include <variant>

#include "app/llm/llm_factory.hpp"
#include "app/llm/llm_stream.hpp"
#include "app/llm/usage.hpp"
#include "drovelith/support/breadcrumbs.hpp"
#include "drovelith/support/overloaded.hpp"
#include "drovelith/support/uuid.hpp"

namespace drovelith::copilot {

namespace asio = boost::asio;

// The message of the "empty_response" failure, used when no pass of the whole run gave any text or
// carried out a tool call.
const std::string_view kEmptyResponseMessage =
    "AI 模型未返回任何内容。可能的原因：\n"
    "• 模型服务未正确响应\n"
    "• API 地址或密钥配置有误\n"
    "• 模型不支持当前请求格式\n"
    "请检查模型配置后重试。";

// Starts without a token. The slot is shared by pointer and outlives a single run; finish()
// empties it again if it still holds that run's token.
ActiveStreamSlot make_active_stream_slot() {
  return std::make_shared<RwGuarded<std::optional<CancellationToken>>>(std::nullopt);
}

// Only an absent id is replaced; one that is present but empty is kept.
std::string id_or_new_uuid(const std::optional<std::string>& id) { return id ? *id : new_uuid_v4(); }

namespace {

// What ended a wait before its operation did.
enum class Interrupt { Cancelled, Silent };

// Awaits `op` unless the token is cancelled first or, with a non-zero `silence`, that much time
// passes first. The operation that lost is cancelled (a provider transfer stops, a tool's wait
// is abandoned) and has finished when this completes.
template <class T>
asio::awaitable<std::variant<T, Interrupt>> guarded(asio::awaitable<T> op, CancellationToken cancel,
                                                    std::chrono::milliseconds silence) {
  using namespace asio::experimental::awaitable_operators;
  using Out = std::variant<T, Interrupt>;
  // With the token already cancelled, `op` is dropped before it has started, so none of its
  // effects happen.
  if (cancel.is_cancelled()) co_return Out(Interrupt::Cancelled);
  // A limit of zero or less means no time limit, which is how tool runs and questions to the user
  // are awaited.
  if (silence.count() <= 0) {
    auto won = co_await (std::move(op) || cancel.async_wait(asio::use_awaitable));
    if (won.index() == 0) co_return Out(std::in_place_index<0>, std::move(std::get<0>(won)));
    co_return Out(Interrupt::Cancelled);
  }
  // The timer is new for each wait, so the limit measures the silence between two chunks and not
  // the length of the answer. A model that sends something within each limit may go on
  // indefinitely.
  asio::steady_timer timer(co_await asio::this_coro::executor, silence);
  auto won = co_await (std::move(op) || cancel.async_wait(asio::use_awaitable) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // The index follows the order of the operands: 0 is the operation, 1 the cancellation, 2 the
  // timer.
  if (won.index() == 0) co_return Out(std::in_place_index<0>, std::move(std::get<0>(won)));
  co_return Out(won.index() == 1 ? Interrupt::Cancelled : Interrupt::Silent);
}

AgUiEvent error_event(RunFailure failure) {
  AgUiEvent e = AgUiEvent::run_error(std::move(failure.message));
  e.insert("code", std::move(failure.code));
  return e;
}

// Thrown by AgentRun::send when the consumer has gone; ends the run without a closing step.
struct RunAbandoned {};

std::string compact(const json::Value& value) {
  std::string out;
  write_json_value(value, out);
  return out;
}

// What append_history needs of a call after its chunk is gone: the ids to link request and result,
// and the content as the client saw it.
struct ExecutedToolCall {
  std::string id;
  std::string name;
  std::optional<std::string> item_id;
  json::Value arguments;
  std::string content;
};

// The state of one iteration (one model call).
struct IterationState {
  // Shared by the text events of this pass and passed along with its tool call starts, so a client
  // can tie both to one message.
  std::string message_id = new_uuid_v4();
  std::string text;
  bool text_open = false;
  bool reasoning_open = false;
  std::string reasoning_id;
  bool start_sent = false;
  // Set by the first complete call. Later starts and calls of the same answer are then ignored, so
  // at most one tool is carried out per model call.
  bool executed = false;
  std::map<std::string, std::string> start_ids;  // tool name -> id, from a ToolCallStart
  std::optional<std::string> open_call;          // a start sent whose call has not ended
  std::vector<ExecutedToolCall> executed_calls;
  std::optional<chunk::Usage> usage;  // the call's, sent as its last event
};

// One object serves one run: run() moves the messages out of the inputs. Its coroutines work
// through `this`, so the object must live until run() has completed.
class AgentRun {
 public:
  AgentRun(AgentRunInputs in, EventSink sink) : in_(std::move(in)), sink_(std::move(sink)) {
    // Both hooks are replaced only when the caller left them empty. Note that the hook takes the
    // history before the prompt, while start_llm_stream takes the prompt first.
    if (!in_.start_stream) {
      in_.start_stream = [](LlmClient client, const std::vector<Message>& history, const std::string& prompt,
                            const std::vector<ActionDefinition>& actions,
                            const std::optional<std::string>& effort) {
        return start_llm_stream(std::move(client), prompt, history, actions, effort);
      };
    }
    if (!in_.run_action) {
      in_.run_action = [](std::shared_ptr<app::AppHandle> app, std::string name, ActionArgs args) {
        return execute_action(std::move(app), std::move(name), std::move(args));
      };
    }
  }

  asio::awaitable<void> run() {
    start_ = std::chrono::steady_clock::now();
    subscribers_ = default_subscribers(in_.app);
    thread_id_ = id_or_new_uuid(in_.thread_id);
    // The run id is new each time, while the thread id above is kept when the caller gave one;
    // approvals for a chat are looked up by that thread id.
    run_id_ = new_uuid_v4();
    co_await send(AgUiEvent::run_started(thread_id_, run_id_));
    history_ = std::move(in_.messages);

    std::uint64_t iteration = 0;
    for (;;) {
      ++iteration;
      if (in_.cancel.is_cancelled()) {
        copilot_log("SSE stream cancelled before iteration " + std::to_string(iteration));
        co_return co_await finish(error_event(cancelled_run_failure()));
      }
      // The count is already raised here, so a limit of 3 allows three model calls; if the third
      // still asks for a tool, the tool runs and the fourth pass ends with this error.
      if (iteration > in_.max_iterations) {
        const std::string limit = std::to_string(in_.max_iterations);
        track_error("sse", "stream_error: exceeded max iterations (" + limit + ")");
        // Named first: a braced temporary inside a co_await expression is miscompiled by GCC 12.
        RunFailure failure{"Agentic loop exceeded maximum iterations (" + limit + ")", "max_iterations"};
        co_return co_await finish(error_event(std::move(failure)));
      }
      // Created anew for each pass, since the client is moved into the call that starts the
      // stream.
      auto client = create_llm_client(in_.model);
      if (!client.ok()) {
        track_error("sse", "model_load_error: " + client.error().display());
        co_return co_await finish(error_event(llm_run_failure(client.error(), LlmStage::ClientInit, in_.language)));
      }
      const auto iteration_start = std::chrono::steady_clock::now();
      auto waited = co_await guarded(in_.start_stream(std::move(client).value(), history_, in_.system_prompt,
                                                      in_.actions, in_.model.reasoning_effort),
                                     in_.cancel, in_.provider_silence_limit);
      IterationState it;
      // `it` is still untouched here, so interrupted() has nothing to close and goes straight to
      // the final event.
      if (const auto* stop = std::get_if<Interrupt>(&waited)) co_return co_await interrupted(it, *stop);
      auto& started = std::get<0>(waited);
      if (!started.ok()) {
        const std::string text = started.error().display();
        copilot_log("LLM request failed: " + text);
        track_error("sse", "stream_error: LLM request failed: " + text);
        co_return co_await finish(error_event(llm_run_failure(started.error(), LlmStage::Request, in_.language)));
      }
      LlmChunkStreamPtr stream = std::move(started).value();
      for (;;) {
        auto next = co_await guarded(stream->next(), in_.cancel, in_.provider_silence_limit);
        if (const auto* stop = std::get_if<Interrupt>(&next)) {
          stream.reset();  // the provider connection goes at once
          co_return co_await interrupted(it, *stop);
        }
        std::optional<LlmStreamItem>& item = std::get<0>(next);
        // An empty item is the regular end of the stream, unlike an item that holds an error.
        if (!item) break;
        // A chunk and a cancellation can become ready together; the chunk is then dropped, so no
        // tool is started after a stop.
        if (in_.cancel.is_cancelled()) {
          stream.reset();
          co_return co_await interrupted(it, Interrupt::Cancelled);
        }
        if (!item->ok()) {
          const std::string text = item->error().display();
          copilot_log("LLM stream failed: " + text);
          track_error("sse", "stream_error: " + text);
          // A broken stream may leave a message, reasoning or call open, and these must end before
          // the error event, which is the last one of the run.
          co_await close_open(it);
          co_return co_await finish(error_event(llm_run_failure(item->error(), LlmStage::Stream, in_.language)));
        }
        // False means the final event has already been sent, so nothing may follow it.
        if (!co_await handle_chunk(it, item->value())) co_return;
      }
      if (it.text_open) {
        it.text_open = false;
        co_await send(AgUiEvent::text_message_end(it.message_id));
      }
      // Nothing more can come for an open reasoning or a started call once the stream has ended.
      co_await close_reasoning(it);
      co_await close_call(it);
      if (it.usage) co_await send(AgUiEvent::custom("usage", usage_json(*it.usage)));
      add_timing_breadcrumb("llm", "iteration_response", elapsed_ms(std::chrono::steady_clock::now() - iteration_start));
      // An answer without a call is the final one. With a call, the loop goes on so that the model
      // can read the result.
      if (!it.executed) break;
      executed_count_ += it.executed_calls.size();
      append_history(it);
      stream.reset();
    }
    // Both values span the whole run: if the first pass ran a tool and the second gives nothing,
    // the run still finishes normally.
    if (text_seen_ || executed_count_ > 0) {
      AgUiEvent finished(AgUiEventType::RunFinished);
      finished.insert("threadId", thread_id_).insert("runId", run_id_);
      co_return co_await finish(std::move(finished));
    }
    copilot_log("LLM returned empty response (no text, no tool calls)");
    track_error("sse", "stream_error: empty response (no text, no tool calls)");
    RunFailure failure{std::string(kEmptyResponseMessage), "empty_response"};
    co_await finish(error_event(std::move(failure)));
  }

 private:
  // Stop or the provider's silence: what is open is closed, then the final event.
  asio::awaitable<void> interrupted(IterationState& it, Interrupt why) {
    // Closing comes first in both cases, because finish() sends the event after which the run has
    // no more.
    co_await close_open(it);
    if (why == Interrupt::Cancelled) {
      copilot_log("SSE stream cancelled during a wait");
      co_return co_await finish(error_event(cancelled_run_failure()));
    }
    const std::string limit = std::to_string(in_.provider_silence_limit.count());
    copilot_log("LLM provider silent for " + limit + " ms");
    track_error("sse", "stream_error: provider silent for " + limit + " ms");
    co_await finish(error_event(silent_provider_failure(in_.provider_silence_limit, in_.language)));
  }

  // The one way out for events, and its order is fixed: subscribers see the event before it is
  // serialized, and get the second notice only after the sink has accepted it.
  asio::awaitable<void> send(AgUiEvent event) {
    co_await notify_on_event(subscribers_, event);
    std::string data;
    data.reserve(128);
    // A half-written text is thrown away, so an event that cannot be serialized reaches the sink
    // as an empty string.
    if (!event.serialize(data).ok()) data.clear();
    // The exception unwinds through every coroutine of the run up to agent_event_stream, so the
    // callers of send() need no check of their own.
    if (!co_await sink_(std::move(data))) throw RunAbandoned{};
    co_await notify_on_event_sent(subscribers_, event);
  }

  // The final event, then the end of the run.
  asio::awaitable<void> finish(AgUiEvent final_event) {
    co_await send(std::move(final_event));
    {
      // The block releases the write guard before the breadcrumb is added. `slot` is a result
      // around a guard around an optional, hence the three stars to reach the token.
      auto slot = co_await in_.active_stream->async_write();
      // A newer run's token stays, so that run can still be stopped.
      if (slot.ok() && **slot && ***slot == in_.cancel) (*slot)->reset();
    }
    add_timing_breadcrumb("sse", "stream_duration", elapsed_ms(std::chrono::steady_clock::now() - start_));
  }

  asio::awaitable<void> close_reasoning(IterationState& it) {
    if (!it.reasoning_open) co_return;
    // Cleared before the sends, so another closing step finds nothing left to end.
    it.reasoning_open = false;
    co_await send(AgUiEvent::reasoning_message_end(it.reasoning_id));
    co_await send(AgUiEvent::reasoning_end(it.reasoning_id));
  }

  asio::awaitable<void> close_call(IterationState& it) {
    if (!it.open_call) co_return;
    AgUiEvent end(AgUiEventType::ToolCallEnd);
    // The exchange takes the id and empties open_call in one step, so the end event cannot be sent
    // twice.
    end.insert("toolCallId", *std::exchange(it.open_call, std::nullopt));
    co_await send(std::move(end));
  }

  // What a cancellation or a stream error closes before its RUN_ERROR.
  asio::awaitable<void> close_open(IterationState& it) {
    co_await close_reasoning(it);
    if (it.text_open) {
      it.text_open = false;
      co_await send(AgUiEvent::text_message_end(it.message_id));
    }
    co_await close_call(it);
  }

  asio::awaitable<void> open_reasoning(IterationState& it) {
    it.reasoning_open = true;
    // Each block gets a new id, so reasoning that ends and starts again in one pass gives two
    // separate messages.
    it.reasoning_id = new_uuid_v4();
    co_await send(AgUiEvent::reasoning_start(it.reasoning_id));
    AgUiEvent start(AgUiEventType::ReasoningMessageStart);
    start.insert("messageId", it.reasoning_id).insert("role", "reasoning");
    co_await send(std::move(start));
  }

  asio::awaitable<void> end_text(IterationState& it) {
    // Does nothing without an open message, so the tool steps can call it whether or not the model
    // wrote text first.
    if (!it.text_open) co_return;
    it.text_open = false;
    co_await send(AgUiEvent::text_message_end(it.message_id));
  }

  // False when the run has ended (stopped during a tool call).
  asio::awaitable<bool> handle_chunk(IterationState& it, const LlmChunk& chunk) {
    if (const auto* t = std::get_if<chunk::Text>(&chunk)) {
      // Empty pieces neither open a message nor set text_seen_; an answer made of nothing else
      // still counts as empty.
      if (t->text.empty()) co_return true;
      if (!it.text_open) {
        it.text_open = true;
        co_await send(AgUiEvent::text_message_start(it.message_id));
      }
      AgUiEvent content(AgUiEventType::TextMessageContent);
      content.insert("messageId", it.message_id).insert("delta", t->text);
      co_await send(std::move(content));
      it.text += t->text;
      text_seen_ = true;
    } else if (const auto* s = std::get_if<chunk::ToolCallStart>(&chunk)) {
      // Only the first start of a pass is announced. If "a" was announced and the complete call is
      // for "b", carry_out sends a start for "b" and the one for "a" is ended after the stream.
      if (it.start_sent || it.executed) co_return true;
      it.start_sent = true;
      co_await end_text(it);
      std::string id = s->id ? *s->id : new_uuid_v4();
      // Kept under the tool's name, which is how the complete call finds the id already shown to
      // the client.
      it.start_ids[s->name] = id;
      it.open_call = id;
      co_await send(AgUiEvent::tool_call_start(id, s->name, it.message_id));
    } else if (const auto* c = std::get_if<chunk::ToolCall>(&chunk)) {
      if (it.executed) co_return true;
      co_return co_await carry_out(it, *c);
    } else if (std::holds_alternative<chunk::ReasoningStart>(chunk)) {
      // A repeated start is ignored, so the open block keeps its id.
      if (it.reasoning_open) co_return true;
      co_await open_reasoning(it);
    } else if (const auto* r = std::get_if<chunk::Reasoning>(&chunk)) {
      if (r->text.empty()) co_return true;
      // Reasoning text may come without a start chunk; the block is then opened here.
      if (!it.reasoning_open) co_await open_reasoning(it);
      co_await send(AgUiEvent::reasoning_message_content(it.reasoning_id, r->text));
    } else if (std::holds_alternative<chunk::ReasoningEnd>(chunk)) {
      co_await close_reasoning(it);
    } else if (const auto* u = std::get_if<chunk::Usage>(&chunk)) {
      it.usage = *u;  // sent once the call's output is closed
    }
    co_return true;
  }

  // False when Stop came while the tool ran: its wait is abandoned and the run has ended.
  asio::awaitable<bool> carry_out(IterationState& it, const chunk::ToolCall& call) {
    // Both flags are set before the first wait and stay set even when the call is refused or
    // fails, so the pass is followed by another model call in those cases too.
    it.executed = true;
    it.start_sent = true;
    co_await end_text(it);
    std::string id;
    // An announced id wins over the id in the call itself, so the arguments, result and end refer
    // to the start the client has seen, and no second start is sent.
    if (auto found = it.start_ids.find(call.name); found != it.start_ids.end()) {
      id = found->second;
    } else {
      id = call.id ? *call.id : new_uuid_v4();
      co_await send(AgUiEvent::tool_call_start(id, call.name, it.message_id));
    }
    const std::string arguments = compact(call.arguments);
    AgUiEvent args(AgUiEventType::ToolCallArgs);
    args.insert("toolCallId", id).insert("delta", arguments);
    co_await send(std::move(args));

    // Filled in step by step: who and what here, the decision in judge(), outcome and duration
    // below. Each path through this function records it once it has an outcome.
    AuditEntry audit;
    audit.thread_id = thread_id_;
    audit.run_id = run_id_;
    audit.tool_call_id = id;
    audit.tool = call.name;
    audit.args = call.arguments;
    const auto asked_at = std::chrono::steady_clock::now();
    auto gate = co_await judge(id, call, audit);
    audit.waited_ms = elapsed_ms(std::chrono::steady_clock::now() - asked_at);
    // Both cancelled paths write their audit line before awaiting anything: a run whose client
    // left ends at its next await, so a helper coroutine here would lose the line.
    if (!gate) {
      audit.outcome = "cancelled";
      record(audit);
      // This call's end is sent right here, so it must no longer count as open, or interrupted()
      // would end it a second time. The comparison leaves another announced call in place for
      // close_open.
      if (it.open_call == id) it.open_call.reset();
      AgUiEvent end(AgUiEventType::ToolCallEnd);
      end.insert("toolCallId", id);
      co_await send(std::move(end));
      co_await interrupted(it, Interrupt::Cancelled);
      co_return false;
    }
    std::string content;
    // A refusal does not end the run. It becomes the tool's result, so the model reads why and can
    // answer or try something else.
    if (!gate->allowed) {
      json::Value refused{{"success", false}, {"error", std::string(gate->by == DecidedBy::Mode ? kNotInThisMode : kDeniedByUser)}};
      if (audit.reason) refused["reason"] = *audit.reason;
      content = compact(refused);
      audit.outcome = "denied";
      record(audit);
    } else {
      const auto started = std::chrono::steady_clock::now();
      // Without a silence limit here, only the action itself or a cancellation ends this wait.
      auto ran = co_await guarded(in_.run_action(in_.app, call.name, action_args_from_json(call.arguments)), in_.cancel,
                                  std::chrono::milliseconds(0));
      audit.duration_ms = elapsed_ms(std::chrono::steady_clock::now() - started);
      if (std::holds_alternative<Interrupt>(ran)) {
        audit.outcome = "cancelled";
        record(audit);
        if (it.open_call == id) it.open_call.reset();
        AgUiEvent end(AgUiEventType::ToolCallEnd);
        end.insert("toolCallId", id);
        co_await send(std::move(end));
        co_await interrupted(it, Interrupt::Cancelled);
        co_return false;
      }
      ActionOutcome& outcome = std::get<0>(ran);
      // An action that failed is recorded as "failure", but its content goes to the client and the
      // model like any other result.
      audit.outcome = outcome.ok() && outcome->success ? "success" : "failure";
      record(audit);
      content = compact(tool_result_content(outcome));
    }
    co_await send(AgUiEvent::tool_call_result(new_uuid_v4(), id, content));
    AgUiEvent end(AgUiEventType::ToolCallEnd);
    end.insert("toolCallId", id);
    co_await send(std::move(end));
    // Leaves open_call alone when it names a different call, which close_call ends after the
    // stream.
    if (it.open_call == id) it.open_call.reset();
    // The id is moved only now, after its last use in the events above.
    it.executed_calls.push_back({std::move(id), call.name, call.item_id, call.arguments, std::move(content)});
    co_return true;
  }

  // Starts as not allowed. `by` decides which refusal text the model gets: the mode's or the
  // user's.
  struct Gate {
    bool allowed = false;
    DecidedBy by = DecidedBy::Mode;
  };

  // Tells verdict_for whether the model was offered this tool at all, since it can name one that
  // is not in the list.
  bool offered(const std::string& name) const {
    return std::any_of(in_.actions.begin(), in_.actions.end(), [&](const ActionDefinition& a) { return a.name == name; });
  }

  // Whether the call may run; nothing when the run was stopped (or abandoned) while it waited
  // for the user. Fills the audit entry's decision.
  asio::awaitable<std::optional<Gate>> judge(const std::string& id, const chunk::ToolCall& call, AuditEntry& audit) {
    // Without an approvals object there is no one to ask: the call runs, the mode is not consulted
    // and the decision fields of the audit entry are not filled.
    if (!in_.approvals) co_return Gate{true, DecidedBy::Mode};
    const Verdict verdict = verdict_for(in_.mode, call.name, offered(call.name), in_.always_allow,
                                        in_.approvals->allowed_for_chat(thread_id_, call.name));
    audit.decided_by = std::string(decided_by_name(verdict.by));
    // The verdict stands by itself, allowed or not, and no question reaches the user.
    if (!verdict.ask) {
      audit.decision = verdict.allowed ? "allow" : "deny";
      co_return Gate{verdict.allowed, verdict.by};
    }
    ApprovalRequest request;
    request.thread_id = thread_id_;
    request.run_id = run_id_;
    request.tool_call_id = id;
    request.tool_name = call.name;
    request.args = call.arguments;
    json::Value value{{"toolCallId", id},
                      {"toolName", call.name},
                      {"args", call.arguments},
                      {"risk", std::string(tool_risk(call.name))},
                      {"threadId", thread_id_},
                      {"runId", run_id_}};
    // Announced only once the call waits: the page may answer the moment it sees the event.
    auto announce = [this, &value]() -> asio::awaitable<void> {
      co_await send(AgUiEvent::custom(kApprovalRequestedEvent, std::move(value)));
    };
    auto waited = co_await guarded(in_.approvals->wait(std::move(request), announce), in_.cancel,
                                   std::chrono::milliseconds(0));
    // A cancellation and a wait that ended without an answer both give nothing, which the caller
    // treats as cancelled and never as consent.
    if (std::holds_alternative<Interrupt>(waited) || !std::get<0>(waited)) co_return std::nullopt;
    const UserDecision& decision = *std::get<0>(waited);
    // Written before the switch, so a denial keeps its reason as well; carry_out puts that reason
    // into the refusal the model reads.
    audit.decision = std::string(decision_name(decision.decision));
    audit.reason = decision.reason;
    switch (decision.decision) {
      case Decision::Deny: co_return Gate{false, DecidedBy::User};
      // Holds for this tool in this thread; verdict_for receives it on the next call through
      // allowed_for_chat.
      case Decision::AllowChat: in_.approvals->allow_for_chat(thread_id_, call.name); break;
      case Decision::AllowAlways:
        // Added to the run's own list too, so a later pass of this run does not ask again.
        // remember_always is told the name when it is set.
        in_.always_allow.push_back(call.name);
        if (in_.remember_always) co_await in_.remember_always(call.name);
        break;
      case Decision::AllowOnce: break;
    }
    co_return Gate{true, DecidedBy::User};
  }

  void record(const AuditEntry& entry) {
    // Auditing is optional; without a log the entry is simply dropped.
    if (in_.audit) in_.audit->append(entry);
  }

  // Adds the pass to the history in the order chat models expect: the assistant message with its
  // calls first, then one tool message per call, linked by id. Without the second part the next
  // request would hold a call with no answer.
  void append_history(IterationState& it) {
    Message assistant;
    assistant.role = MessageRole::Assistant;
    assistant.content = std::move(it.text);
    assistant.tool_calls.emplace();
    for (const auto& c : it.executed_calls) {
      ToolCall tc;
      tc.id = c.id;
      tc.item_id = c.item_id;
      tc.type = "function";
      tc.function.name = c.name;
      // The arguments go back as JSON text, the same compact form that was sent to the client.
      tc.function.arguments = compact(c.arguments);
      assistant.tool_calls->push_back(std::move(tc));
    }
    history_.push_back(std::move(assistant));
    // A second loop, since the assistant message must already be in the history; the contents can
    // be moved because nothing reads them after this.
    for (auto& c : it.executed_calls) {
      Message tool;
      tool.role = MessageRole::Tool;
      tool.content = std::move(c.content);
      tool.name = c.name;
      tool.tool_call_id = c.id;
      history_.push_back(std::move(tool));
    }
  }

  AgentRunInputs in_;
  EventSink sink_;
  SubscriberList subscribers_;
  std::string thread_id_;
  std::string run_id_;
  std::vector<Message> history_;
  // Never reset between passes, unlike IterationState, as the choice between finished and empty
  // response looks at the whole run.
  bool text_seen_ = false;
  std::uint64_t executed_count_ = 0;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

asio::awaitable<void> agent_event_stream(AgentRunInputs inputs, EventSink sink) {
  // The run lives in this coroutine's frame, which keeps it alive for as long as its own
  // coroutines are working.
  AgentRun run(std::move(inputs), std::move(sink));
  try {
    co_await run.run();
  } catch (const RunAbandoned&) {
    copilot_log("SSE consumer gone; run abandoned");
  }
}

}  // namespace drovelith::copilot
