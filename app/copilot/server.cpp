/*
 * Serves the chat's local HTTP endpoints: it parses a posted chat request, builds the inputs of an
 * agent run and streams the run's events back. A Connection checks the origin, reads the body
 * under a limit and passes it to copilot_handler, which yields one of a JSON answer, an error or
 * the run inputs made by handle_chat. Connections share the objects behind CopilotServerState,
 * through which /copilot/cancel reaches the current run's token and /copilot/approve the approvals
 * desk. start_copilot_server binds first, stores the port, starts the listener and only then
 * announces it.
 */
#include "app/copilot/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <mutex>
#include <set>

#include "app/copilot/local_http.hpp"
#include "app/copilot/prompts.hpp"
#include "app/settings/commands.hpp"
#include "app/copilot/sse_writer.hpp"
#include "drovelith/support/blocking_work.hpp"
#include "drovelith/support/breadcrumbs.hpp"
#include "drovelith/support/utf8.hpp"

namespace drovelith::copilot {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Operations awaited with this return their error in a tuple instead of throwing, so a dropped
// connection is handled as an ordinary result.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// A byte that can't be decoded becomes one U+FFFD and the scan moves on by that single byte, so
// decoding picks up again at the next valid character.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    auto d = decode_utf8_at(s, i);
    out.push_back(d ? d->first : char32_t(0xFFFD));
    i += d ? d->second : 1;
  }
  return out;
}

std::string encode(const std::vector<char32_t>& cps, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n && i < cps.size(); ++i) append_utf8(out, cps[i]);
  return out;
}

// Besides white space this takes the ideographic comma (0x3001) and the fullwidth comma (0xFF0C),
// so that Chinese or Japanese text without spaces still has places to cut.
bool is_name_break(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0x3001: case 0xFF0C:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Wraps the message as a stream body holding a single event, for requests refused before a run
// exists.
std::string run_error_stream_body(const std::string& message) {
  std::string data;
  (void)AgUiEvent::run_error(message).serialize(data);
  return single_event_body(data);
}

}  // namespace

RequestError bad_request(std::string_view text) { return RequestError{std::string(text)}; }

namespace {
std::string approve_json_text(const json::Value& value) {
  std::string out;
  write_json_value(value, out);
  return out;
}
}  // namespace

// Counts code points rather than bytes, so a cut can't split a character. Up to 50 pass unchanged;
// a longer text is cut before the last break among its first 50, or at 50 when there is none. With
// breaks at indexes 10 and 42, the first 42 code points are kept and "..." follows.
std::string context_readable_name(std::string_view description) {
  const auto cps = code_points(description);
  if (cps.size() <= 50) return std::string(description);
  std::size_t keep = 50;
  // The test decrements before the body runs, so the body sees 49 down to 0 and the unsigned index
  // isn't used after it wraps.
  for (std::size_t i = 50; i-- > 0;) {
    if (is_name_break(cps[i])) {
      keep = i;
      break;
    }
  }
  return encode(cps, keep) + "...";
}

// Repairs the text first, so the log gets valid UTF-8, then cuts at the first character boundary
// at or after 2000 bytes. If a three-byte character starts at byte 1999, the preview keeps 2002
// bytes and adds "...".
std::string body_preview(std::string_view body) {
  std::string decoded;
  decoded.reserve(body.size());
  for (std::size_t i = 0; i < body.size();) {
    auto d = decode_utf8_at(body, i);
    if (d) {
      decoded.append(body.substr(i, d->second));
      i += d->second;
    } else {
      append_utf8(decoded, 0xFFFD);
      ++i;
    }
  }
  if (decoded.size() <= 2000) return decoded;
  std::size_t end = 0;
  while (end < 2000) {
    auto d = decode_utf8_at(decoded, end);
    end += d ? d->second : 1;
  }
  return decoded.substr(0, end) + "...";
}

json::Value build_agent_info() {
  json::Value agents = json::Value::object();
  // The key is the same agent id that "agent/connect" answers with.
  agents["default"] = json::Value{{"description", std::string(kAgentDescription)}};
  return json::Value{{"agents", std::move(agents)}};
}

std::string serialize_copilot_info() {
  std::string out;
  write_json_value(build_agent_info(), out);
  return out;
}

// Cancels whatever run the shared slot holds at this moment. The server has one slot, so the
// request carries no run id.
asio::awaitable<std::string> cancel_handler(CopilotServerState state) {
  copilot_log("/cancel endpoint called");
  bool found = false;
  {
    // The guard lives only in this block, so the lock is released before the answer is logged and
    // returned.
    auto slot = co_await state.active_stream->async_read();
    // The dereferences go through the result of locking, then the guard, then the optional token;
    // a failed lock and an empty slot both count as nothing to cancel.
    if (slot.ok() && **slot) {
      CancellationToken token = ***slot;  // copies share the flag
      token.cancel();
      found = true;
    }
  }
  if (found) {
    copilot_log("SSE stream cancellation triggered");
    co_return R"({"success":true,"message":"Cancellation triggered"})";
  }
  copilot_log("No active SSE stream to cancel");
  co_return R"({"success":false,"message":"No active stream to cancel"})";
}

// The status tells the page what went wrong: 400 for an answer that can't be parsed, 404 when
// decide() finds no call waiting under the three ids together.
ApproveAnswer approve_handler(const CopilotServerState& state, std::string_view body) {
  auto answer = parse_approval_answer(body);
  if (!answer.ok()) {
    json::Value e{{"success", false}, {"error", answer.error()}};
    return {400, approve_json_text(e)};
  }
  if (!state.approvals->decide(answer->thread_id, answer->run_id, answer->tool_call_id, std::move(answer->decision))) {
    json::Value e{{"success", false}, {"error", "No tool call is waiting under this id"}};
    return {404, approve_json_text(e)};
  }
  return {200, R"({"success":true})"};
}

// Collects what a run needs without starting it. Both arguments are taken by value so that the
// coroutine's frame owns them across its suspensions. The active slot is written only after the
// checks that can refuse the request, so a refused chat leaves the current run's token in place.
asio::awaitable<Result<AgentRunInputs, RequestError>> handle_chat(CopilotServerState state, CopilotRequest request) {
  std::vector<ReadableDefinition> readables = request.readables;
  if (request.context.is_array()) {
    for (const auto& element : request.context) {
      auto entry = AgUiContext::deserialize(element);
      // A context entry that can't be read is skipped and doesn't fail the whole chat.
      if (!entry.ok()) continue;
      readables.push_back(
          ReadableDefinition{context_readable_name(entry->description), entry->description, entry->value});
    }
  }
  if (request.messages.empty()) {
    track_error("sse", "request_parse_error: empty messages array");
    co_return Err{bad_request("messages array cannot be empty")};
  }
  const auto& config = state.options->config;
  // The model list's lock can be held by a load of the key file, and the settings are a file:
  // both are waited for off the runtime's threads.
  // The conversation's own pick (forwardedProps.modelId, the chat's model picker) when it names a
  // configured model; otherwise, and for a model since removed, the default one.
  std::optional<std::string> picked;
  if (request.forwarded_props.is_object()) {
    auto it = request.forwarded_props.find("modelId");
    if (it != request.forwarded_props.end() && it->is_string()) picked = it->get<std::string>();
  }
  std::optional<LLMModelConfig> model;
  if (config) {
    // The captures by reference rely on this coroutine waiting here until the work is done; work
    // that ran on by itself would need copies.
    model = co_await run_blocking([&]() -> std::optional<LLMModelConfig> {
      if (picked) {
        for (LLMModelConfig& m : config->get_models()) {
          if (m.id == *picked) return std::move(m);
        }
      }
      return config->get_default_model();
    });
  }
  // Without a config no model can be found, so getting past this check also means config is set.
  // The settings load below depends on that.
  if (!model) {
    track_error("sse", "model_load_error: no default LLM model configured");
    co_return Err{bad_request("No LLM model configured. Please add a model in settings.")};
  }
  track_event("llm", "chat_start", model->provider + "/" + model->model);
  AgentSettings agent;
  std::string interface_language;
  auto settings = co_await run_blocking([&] { return config->load_settings(); });
  // When the settings can't be read, agent keeps its default values and the interface language
  // stays empty, which leaves the choice to the system language.
  if (settings.ok()) {
    agent = settings->agent;
    interface_language = settings->appearance.language;
  }

  // A model whose check saw it never call a tool only chats: offered tools would be refused or
  // answered in text.
  const ChatMode mode = model->tool_calls == false
                            ? ChatMode::JustChat
                            : chat_mode_from_name(agent.chat_mode).value_or(ChatMode::AskBeforeEdit);
  // The prompt's summary is made from the list tools_for_mode returns, and the same list goes into
  // the run, so the prompt and the offered tools agree. Changing the actions after this point
  // would break that.
  std::vector<ActionDefinition> actions = tools_for_mode(mode, std::move(request.actions));
  const auto prepared = prepare_readables(readables);
  std::string prompt = build_system_prompt(prepared, summarize_actions(actions), agent.response_language);
  prompt += mode_prompt_addition(mode);

  // Each run gets a new token. Storing it replaces the one of an earlier run, so a cancel request
  // reaches the latest run; the earlier run still holds its own copy.
  CancellationToken token;
  {
    auto slot = co_await state.active_stream->async_write();
    if (slot.ok()) **slot = token;
  }
  AgentRunInputs run;
  run.app = state.app;
  run.model = std::move(*model);
  run.system_prompt = std::move(prompt);
  run.messages = std::move(request.messages);
  run.actions = std::move(actions);
  run.thread_id = std::move(request.thread_id);
  run.max_iterations = agent.max_agentic_iterations;
  run.language = resolve_ui_language(interface_language, state.options->system_language);
  // A limit in the server options overrides the user's setting, which is given in seconds.
  run.provider_silence_limit = state.options->provider_silence_limit.value_or(
      std::chrono::seconds(agent.provider_silence_timeout_secs));
  // The slot already has its copy of the token, and both share one flag, so moving this one away
  // loses nothing.
  run.cancel = std::move(token);
  run.active_stream = state.active_stream;
  run.start_stream = state.options->start_stream;
  run.run_action = state.options->run_action;
  run.mode = mode;
  run.approvals = state.approvals;
  run.always_allow = std::move(agent.always_allow_tools);
  run.audit = state.audit;
  if (config) {
    // The captured config lives in the closure and not in the coroutine's frame, so the closure
    // has to outlive a call in progress. `tool` is a parameter and therefore in the frame, which
    // lets the blocking work refer to it. A rule that can't be saved is ignored and doesn't fail
    // the run.
    run.remember_always = [config](std::string tool) -> asio::awaitable<void> {
      co_await run_blocking([&] { (void)add_always_allow_rule(tool, *config); });
    };
  }
  co_return std::move(run);
}

namespace {

// The conversation a run starts from, as the history records it. System and function messages
// are the request's own framing, not part of the conversation.
history::RunStart history_run_start(const AgentRunInputs& run) {
  history::RunStart start{run.thread_id.value_or(""), run.model.model, {}};
  // Filled in a pass of its own, because a tool's answer comes after the call it belongs to. A
  // call whose id is in the set is recorded as "complete", one without an answer as "interrupted".
  std::set<std::string> answered;
  for (const auto& m : run.messages) {
    if (m.role == MessageRole::Tool && m.tool_call_id) answered.insert(*m.tool_call_id);
  }
  for (std::size_t i = 0; i < run.messages.size(); ++i) {
    const Message& m = run.messages[i];
    history::Message out;
    switch (m.role) {
      case MessageRole::User: out.role = history::Role::User; break;
      case MessageRole::Assistant: out.role = history::Role::Assistant; break;
      case MessageRole::Tool: out.role = history::Role::Tool; break;
      case MessageRole::Reasoning: out.role = history::Role::Reasoning; break;
      case MessageRole::System:
      // Continues the for loop, so the message is left out of the history, while i still counts it
      // and stays in step with message_ids.
      case MessageRole::Function: continue;
    }
    // The fallback uses the position in the full list, skipped messages included: after a system
    // message at index 0, a user message without an id becomes "message-1".
    out.id = i < run.message_ids.size() && !run.message_ids[i].empty() ? run.message_ids[i]
                                                                         : "message-" + std::to_string(i);
    out.content = m.content;
    out.tool_call_id = m.tool_call_id.value_or("");
    for (const auto& call : m.tool_calls.value_or(std::vector<ToolCall>{})) {
      out.tool_calls.push_back(history::ToolCall{call.id, call.function.name, call.function.arguments,
                                                 answered.count(call.id) != 0 ? "complete" : "interrupted"});
    }
    start.messages.push_back(std::move(out));
  }
  return start;
}

// The run, each event handed to the recorder just before the client's sink takes it; the
// recording ends with the run, also when the run is abandoned.
asio::awaitable<void> recorded_agent_stream(AgentRunInputs run, EventSink sink,
                                            std::shared_ptr<history::RunRecorder> recorder) {
  // A local's destructor runs on return, on an exception and when the suspended frame is
  // destroyed. A plain call to end() after the co_await would miss the last two.
  struct EndOfRecording {
    std::shared_ptr<history::RunRecorder> recorder;
    ~EndOfRecording() { recorder->end(); }
  } end_of_recording{recorder};
  EventSink recording = [recorder, sink = std::move(sink)](std::string data) {
    // Has to come before the move below, after which data no longer holds the event.
    recorder->event(data);
    return sink(std::move(data));
  };
  co_await agent_event_stream(std::move(run), std::move(recording));
}

}  // namespace

// Accepts two forms of body: a legacy chat, which has no method, and an AG-UI request, whose
// method decides what happens. Only a chat goes on to handle_chat; "info" and "agent/connect" are
// answered at once from fixed data. Whatever the outcome, one field of the answer is set, and
// Connection::copilot relies on that when it takes the run after finding neither JSON nor an
// error.
asio::awaitable<CopilotAnswer> copilot_handler(CopilotServerState state, std::string body) {
  copilot_log("/copilot received raw body (len=" + std::to_string(body.size()) + "): " + body_preview(body));
  auto fail = [](RequestError e) { return CopilotAnswer{std::nullopt, std::nullopt, std::move(e)}; };
  auto read = read_copilot_body(body);
  if (!read.ok()) {
    const std::string& text = read.error().text;
    // Each case returns, and the code below depends on it: a new form without a case here would go
    // on to use a failed read.
    switch (read.error().form) {
      case CopilotBodyError::Form::Json:
        copilot_log("❌ Failed to parse JSON: " + text);
        track_error("sse", "request_parse_error: " + text);
        co_return fail(bad_request("Invalid JSON: " + text));
      case CopilotBodyError::Form::Legacy:
        copilot_log("❌ Failed to parse legacy request: " + text);
        track_error("sse", "request_parse_error: legacy " + text);
        co_return fail(bad_request("Invalid request: " + text));
      case CopilotBodyError::Form::AgUi:
        copilot_log("❌ Failed to parse AG-UI request: " + text);
        track_error("sse", "request_parse_error: AG-UI " + text);
        co_return fail(bad_request("Invalid AG-UI request: " + text));
    }
  }
  // The captures by reference hold because both callers await the result at once, while state and
  // read are still in this frame. It moves out of both, so it can be used only once for a request.
  auto start = [&](CopilotRequest request) -> asio::awaitable<CopilotAnswer> {
    auto run = co_await handle_chat(std::move(state), std::move(request));
    if (!run.ok()) co_return CopilotAnswer{std::nullopt, std::nullopt, std::move(run).error()};
    // handle_chat gets only the request, so the ids, which were read beside it, are attached here;
    // history_run_start matches them to the messages by index.
    run->message_ids = std::move(read->message_ids);
    co_return CopilotAnswer{std::nullopt, std::move(run).value(), std::nullopt};
  };
  if (!read->method) {
    copilot_log("/copilot received legacy chat request: " + std::to_string(read->request->messages.size()) +
                " messages");
    co_return co_await start(std::move(*read->request));
  }
  const std::string method = *read->method;
  copilot_log("/copilot received AG-UI request: method=" + method);
  copilot_log("AG-UI request: method=" + method);
  if (method == "agent/run") {
    // The method can be named without a body, so the request may be missing here.
    if (!read->request) {
      track_error("sse", "request_parse_error: agent/run missing body");
      co_return fail(bad_request("agent/run requires body with messages"));
    }
    co_return co_await start(std::move(*read->request));
  }
  if (method == "info") co_return CopilotAnswer{serialize_copilot_info(), std::nullopt, std::nullopt};
  if (method == "agent/connect") {
    co_return CopilotAnswer{std::string(R"({"success":true,"agentId":"default"})"), std::nullopt, std::nullopt};
  }
  copilot_log("Unknown AG-UI method: " + method);
  track_error("sse", "request_parse_error: unknown method " + method);
  co_return fail(bad_request("Unknown method: " + method));
}

namespace {

using Request = http::request<http::string_body>;

// One client connection. The parser given to answer() may still lack its body: the chat and
// approve routes read it themselves, each under its own limit, and the other routes answer without
// it. Each handler returns whether the connection can take another request.
class Connection final : public LocalHttpConnection {
 public:
  // The base class is initialized before state_, so state.options is still there when the limits
  // are read and is moved away only afterwards.
  Connection(tcp::socket socket, CopilotServerState state)
      : LocalHttpConnection(std::move(socket), {state.options->request_limit, state.options->idle_limit}),
        state_(std::move(state)) {}

 private:
  // Answers one request; false when the connection is to be closed.
  asio::awaitable<bool> answer(http::request_parser<http::string_body>& parser) override {
    const auto& req = parser.get();
    // The connection can serve several requests, so the origin of the previous one must not end up
    // in this answer's headers.
    origin_.reset();
    if (auto it = req.find(http::field::origin); it != req.end()) {
      const std::string origin(it->value());
      const auto& allowed = state_.options->allowed_origins;
      // The whole origin is compared, so scheme and port count as well. "null" is refused even
      // when the list contains it.
      if (origin == "null" || std::find(allowed.begin(), allowed.end(), origin) == allowed.end()) {
        co_await write_plain(http::status::forbidden, req.version(), "", "", false, false);
        // Closing a socket with unread input can reset the connection and lose the answer on its
        // way, so the rest of the body is drained first, up to 16 times the body limit.
        if (!parser.is_done()) co_await drain_and_close(16 * kCopilotBodyLimit);
        co_return false;
      }
      origin_ = origin;
    }
    // Unread body bytes would be taken for the head of the next request, so a route that answers
    // without reading them can't keep the connection. copilot() and approve() decide again once
    // they have read the body.
    const bool body_unread = !parser.is_done();
    const bool keep = req.keep_alive() && !body_unread;
    std::string_view target = req.target();
    // Without a query, find gives npos and substr takes the whole target; "/copilot?x=1" gives
    // "/copilot".
    const std::string path(target.substr(0, target.find('?')));
    // For a POST to /copilot this call is left to copilot(), which makes it only after the body
    // has been read.
    if (path != "/copilot" || req.method() != http::verb::post) arm({});
    // A browser's preflight is answered before routing, whatever the path; the origin check above
    // has already been passed.
    if (req.method() == http::verb::options) {
      http::response<http::empty_body> res{http::status::ok, req.version()};
      add_cors(res);
      res.set("access-control-allow-methods", "*");
      res.set("access-control-allow-headers", "*");
      co_return co_await write(std::move(res), keep);
    }
    if (path == "/copilot") {
      if (req.method() != http::verb::post) co_return co_await write_plain(http::status::method_not_allowed, req.version(), "", "", keep);
      co_return co_await copilot(parser);
    }
    if (path == "/copilot/info") {
      const auto m = req.method();
      if (m != http::verb::get && m != http::verb::post && m != http::verb::head) {
        co_return co_await write_plain(http::status::method_not_allowed, req.version(), "", "", keep);
      }
      copilot_log("/info endpoint called (GET/POST)");
      co_return co_await write_plain(http::status::ok, req.version(), "application/json", serialize_copilot_info(), keep,
                                     true, m == http::verb::head);
    }
    if (path == "/copilot/approve") {
      if (req.method() != http::verb::post) co_return co_await write_plain(http::status::method_not_allowed, req.version(), "", "", keep);
      co_return co_await approve(parser);
    }
    if (path == "/copilot/cancel") {
      if (req.method() != http::verb::post) co_return co_await write_plain(http::status::method_not_allowed, req.version(), "", "", keep);
      std::string body = co_await cancel_handler(state_);
      co_return co_await write_plain(http::status::ok, req.version(), "application/json", std::move(body), keep);
    }
    co_return co_await write_plain(http::status::not_found, req.version(), "", "", keep);
  }

  asio::awaitable<bool> copilot(http::request_parser<http::string_body>& parser) {
    const unsigned version = parser.get().version();
    // A declared length that is too large is refused before more is read. A chunked body declares
    // none, so the limit set on the parser below catches it while it arrives.
    if (auto length = parser.content_length(); length && *length > kCopilotBodyLimit) {
      co_await write_plain(http::status::payload_too_large, version, "text/plain; charset=utf-8",
                           "Failed to buffer the request body: length limit exceeded", false);
      co_await drain_and_close(16 * kCopilotBodyLimit);
      co_return false;
    }
    parser.body_limit(kCopilotBodyLimit);
    // A body that arrived whole with the head is already parsed and needs no further read.
    if (!parser.is_done()) {
      auto [ec, n] = co_await http::async_read(socket(), buffer(), parser, kAsTuple);
      // Kept apart from other read errors because the client may still be sending: it gets a 413
      // and the rest is drained, while other errors get a 400 and no drain.
      if (ec == http::error::body_limit) {
        co_await write_plain(http::status::payload_too_large, version, "text/plain; charset=utf-8",
                             "Failed to buffer the request body: length limit exceeded", false);
        co_await drain_and_close(16 * kCopilotBodyLimit);
        co_return false;
      }
      if (ec) {
        co_await write_plain(http::status::bad_request, version, "text/plain; charset=utf-8",
                             "Failed to buffer the request body: " + ec.message(), false);
        co_return false;
      }
    }
    arm({});
    const bool keep = parser.get().keep_alive();
    CopilotAnswer answer = co_await copilot_handler(state_, std::move(parser.get().body()));
    if (answer.json) {
      co_return co_await write_plain(http::status::ok, version, "application/json", std::move(*answer.json), keep);
    }
    if (answer.error) {
      // A refused chat is still a 200 with an event stream, so the client finds the error as an
      // event, just as it would for a run that fails later.
      http::response<http::string_body> res{http::status::ok, version};
      res.set(http::field::content_type, "text/event-stream");
      res.set(http::field::cache_control, "no-cache");
      res.body() = run_error_stream_body(answer.error->message);
      co_return co_await write(std::move(res), keep);
    }
    co_return co_await stream_run(std::move(*answer.run), version, keep);
  }

  // Takes the same steps as copilot() with the smaller job of one approval: its own limit,
  // refusals without text, and no answer at all when the read fails for a reason other than size.
  asio::awaitable<bool> approve(http::request_parser<http::string_body>& parser) {
    const unsigned version = parser.get().version();
    if (auto length = parser.content_length(); length && *length > kApproveBodyLimit) {
      co_await write_plain(http::status::payload_too_large, version, "", "", false);
      co_await drain_and_close(16 * kCopilotBodyLimit);
      co_return false;
    }
    parser.body_limit(kApproveBodyLimit);
    if (!parser.is_done()) {
      auto [ec, n] = co_await http::async_read(socket(), buffer(), parser, kAsTuple);
      if (ec == http::error::body_limit) {
        co_await write_plain(http::status::payload_too_large, version, "", "", false);
        co_await drain_and_close(16 * kCopilotBodyLimit);
        co_return false;
      }
      if (ec) co_return false;
    }
    const bool keep = parser.get().keep_alive();
    ApproveAnswer answer = approve_handler(state_, parser.get().body());
    co_return co_await write_plain(static_cast<http::status>(answer.status), version, "application/json",
                                   std::move(answer.body), keep);
  }

  // The run's event stream; an HTTP/1.0 client gets it unframed, ended by closing.
  asio::awaitable<bool> stream_run(AgentRunInputs run, unsigned version, bool keep) {
    http::response<http::empty_body> res{http::status::ok, version};
    res.set(http::field::content_type, "text/event-stream");
    res.set(http::field::cache_control, "no-cache");
    add_cors(res);
    // Beast writes HTTP/1.1 as 11 and HTTP/1.0 as 10; chunked framing exists only from 1.1 on.
    const bool chunked = version >= 11;
    res.keep_alive(keep && chunked);
    SseStreamOptions options{state_.options->keepalive_interval, chunked};
    std::shared_ptr<history::RunRecorder> recorder;
    if (state_.options->history && run.thread_id && !run.thread_id->empty()) {
      // Has to happen before run is moved into the producer below, since it reads the run's
      // messages and thread id. A run without a thread id isn't recorded.
      recorder = state_.options->history->begin_run(history_run_start(run));
    }
    // Being mutable, the lambda can move the run and the recorder out of its captures, so it is
    // good for a single call.
    EventProducer producer = [run = std::move(run), recorder = std::move(recorder)](EventSink sink) mutable {
      if (!recorder) return agent_event_stream(std::move(run), std::move(sink));
      return recorded_agent_stream(std::move(run), std::move(sink), std::move(recorder));
    };
    const bool whole = co_await stream_events(socket(), std::move(res), options, std::move(producer));
    // With no framing, the end of the data is the only sign that the stream is complete, so the
    // sending side is shut down. An error here changes nothing, as the connection isn't kept in
    // this case.
    if (whole && !chunked) {
      boost::system::error_code ignored;
      socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
    co_return whole && keep && chunked;
  }

  // Vary is set even without an origin, so that a cache doesn't hand an answer made for one origin
  // to another. add_cors_once also uses it as the sign that this has run.
  template <class Res>
  void add_cors(Res& res) {
    if (origin_) res.set(http::field::access_control_allow_origin, *origin_);
    res.set(http::field::vary, "origin, access-control-request-method, access-control-request-headers");
  }

  asio::awaitable<bool> write_plain(http::status status, unsigned version, std::string_view type, std::string body,
                                    bool keep, bool cors = true, bool head = false) {
    // A HEAD answer states the length the body would have but doesn't send it. It is written here
    // directly because write() calls prepare_payload, which would set the length from the empty
    // body.
    if (head) {
      http::response<http::empty_body> res{status, version};
      if (!type.empty()) res.set(http::field::content_type, type);
      if (cors) add_cors(res);
      res.content_length(body.size());
      res.keep_alive(keep);
      auto [ec, n] = co_await http::async_write(socket(), res, kAsTuple);
      co_return !ec && keep;
    }
    http::response<http::string_body> res{status, version};
    if (!type.empty()) res.set(http::field::content_type, type);
    if (cors) add_cors(res);
    res.body() = std::move(body);
    co_return co_await write(std::move(res), keep);
  }

  // The last step for answers with a complete body. prepare_payload derives the framing from the
  // body, so the body must be final by then. A failed write gives false whatever keep says.
  template <class Body>
  asio::awaitable<bool> write(http::response<Body> res, bool keep) {
    add_cors_once(res);
    res.keep_alive(keep);
    res.prepare_payload();
    auto [ec, n] = co_await http::async_write(socket(), res, kAsTuple);
    co_return !ec && keep;
  }

  template <class Res>
  void add_cors_once(Res& res) {
    // An answer that already has Vary is left alone. A 403 gets no CORS headers, so a browser
    // doesn't let the refused page read it.
    if (res.find(http::field::vary) == res.end() && res.result() != http::status::forbidden) add_cors(res);
  }

  CopilotServerState state_;
  // The accepted origin of the request being answered, unset when it sent none.
  std::optional<std::string> origin_;
};

// Holds the listener and gives each accepted socket a Connection with a copy of the state. bind()
// must succeed before port() is read and start() is called.
class CopilotServerImpl final : public CopilotServer {
 public:
  CopilotServerImpl(asio::any_io_executor ex, CopilotServerState state)
      : state_(std::move(state)),
        listener_(std::make_shared<LocalHttpListener>(std::move(ex), [state = state_](tcp::socket socket) {
          return std::make_shared<Connection>(std::move(socket), state);
        })) {}

  std::uint16_t port() const override { return listener_->port(); }
  const CopilotServerState& state() const override { return state_; }
  void close() override { listener_->close(); }
  // Port 0 lets the system choose a free port, which port() reports afterwards.
  Result<void, std::string> bind() { return listener_->bind(0); }
  void start() { listener_->start(); }

 private:
  CopilotServerState state_;
  // Declared after state_ because its initializer copies state_ into the handler, and members are
  // initialized in the order of their declaration.
  std::shared_ptr<LocalHttpListener> listener_;
};

}  // namespace

// The order of the steps matters. Binding makes the port known, the port is stored in the app's
// state, the listener is started, and the ready event goes out last, so that whoever hears it
// finds the port stored and the server started.
asio::awaitable<Result<std::shared_ptr<CopilotServer>, std::string>> start_copilot_server(
    std::shared_ptr<app::AppHandle> app, CopilotServerOptions options) {
  // The options are moved into the state below, so the approvals and the audit log are taken from
  // them first. When none is given, a new desk is made.
  auto approvals = options.approvals ? options.approvals : std::make_shared<ApprovalDesk>();
  auto audit = options.audit;
  // A log given in the options wins; otherwise one is made in the config directory, and without a
  // config there is none.
  if (!audit && options.config) audit = std::make_shared<ToolAuditLog>(options.config->config_dir());
  CopilotServerState state{app, make_active_stream_slot(),
                           std::make_shared<const CopilotServerOptions>(std::move(options)), std::move(approvals),
                           std::move(audit)};
  auto executor = co_await asio::this_coro::executor;
  auto server = std::make_shared<CopilotServerImpl>(executor, std::move(state));
  if (auto bound = server->bind(); !bound.ok()) co_return Err{bound.error()};
  const std::uint16_t port = server->port();
  copilot_log("Server starting on port " + std::to_string(port));
  {
    auto slot = co_await app->state().copilot_port->async_write();
    if (slot.ok()) **slot = port;
  }
  server->start();
  if (auto emitted = app->emit(kCopilotServerReadyEvent, json::Value(port)); !emitted.ok()) {
    co_return Err{emitted.error()};
  }
  copilot_log("Server ready, port " + std::to_string(port) + " emitted to frontend");
  // Converted to the interface type, so the caller can't reach bind() and start(), which have
  // already been called.
  co_return std::shared_ptr<CopilotServer>(server);
}

}  // namespace drovelith::copilot
