/*
 * Turns a conversation into one streaming chat-completions POST and decodes the server-sent events
 * of the answer into LlmStreamItem values. The request is built in full when
 * start_compatible_stream is called; send_compatible then sends it, perhaps a second time without
 * the usage option, and maps a refusal to an LlmError. A 2xx response goes to
 * CompatibleChatStream, which pulls body pieces only when its caller asks for an item and feeds
 * them to CompatibleStreamDecoder. The decoder cuts the bytes into lines and carries state from
 * line to line: tool calls still being assembled, whether a reasoning run is open, and the latest
 * usage. Text that comes from the server or the network as an error is redacted with the API key
 * before it reaches an error or a breadcrumb.
 */
#include "app/llm/direct_llm.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <utility>

#include "app/llm/providers/protocol.hpp"
#include "app/llm/usage.hpp"
#include "drovelith/support/text.hpp"
#include "drovelith/support/utf8.hpp"

namespace drovelith::copilot {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kCategory = "llm";
constexpr std::string_view kEndedInsideEvent = "the stream ended inside an event";

// Compact output on one line. The replace handler puts a replacement character where a string
// holds invalid UTF-8; the default handler would throw, and one bad byte in a message would stop
// the whole request.
std::string dump(const json::Value& v) { return v.dump(-1, ' ', false, json::Value::error_handler_t::replace); }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The float as its shortest decimal text, read back as a double, so that 0.7f goes out as 0.7
// rather than 0.699999988079071.
json::Value json_number(float f) {
  const std::string text = fmt::format("{}", f);
  return json::Value(std::strtod(text.c_str(), nullptr));
}

// The reasoning text of a "thought" call's arguments.
std::string thought_text(const std::string& arguments) {
  // This sees one streamed fragment at a time, not the joined arguments. A whole object such as
  // {"thought":"a"} gives "a", while a piece such as {"thou does not parse and is passed on as it
  // is. When "thought" is present, "text" is not looked at, even if "thought" is no string; the
  // raw arguments are returned then.
  auto parsed = json::parse(arguments);
  if (parsed && parsed->is_object()) {
    const json::Value& obj = *parsed;
    const json::Value* v = nullptr;
    if (auto it = obj.find("thought"); it != obj.end()) {
      v = &*it;
    } else if (auto it2 = obj.find("text"); it2 != obj.end()) {
      v = &*it2;
    }
    if (v && v->is_string()) return v->get<std::string>();
  }
  return arguments;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Wire types

const json::Record<StreamFunction>& StreamFunction::json_record() {
  static const auto rec = json::record<StreamFunction>(
      "StreamFunction", {
                            json::field({"name"}, &StreamFunction::name, json::Presence::Optional),
                            json::field({"arguments"}, &StreamFunction::arguments, json::Presence::Optional),
                        });
  return rec;
}

const json::Record<StreamToolCall>& StreamToolCall::json_record() {
  // A call without an index counts as index 0. The decoder joins fragments by this number, so a
  // server that leaves it out can stream one call at a time but not several side by side.
  static const auto rec = json::record<StreamToolCall>(
      "StreamToolCall", {
                            json::field({"index"}, &StreamToolCall::index, json::Presence::Defaulted, 0u),
                            json::field({"id"}, &StreamToolCall::id, json::Presence::Optional),
                            json::field({"function"}, &StreamToolCall::function, json::Presence::Optional),
                        });
  return rec;
}

const json::Record<StreamDelta>& StreamDelta::json_record() {
  static const auto rec = json::record<StreamDelta>(
      "StreamDelta", {
                         json::field({"content"}, &StreamDelta::content, json::Presence::Optional),
                         json::field({"reasoning_content"}, &StreamDelta::reasoning_content, json::Presence::Optional),
                         json::field({"reasoning_text"}, &StreamDelta::reasoning_text, json::Presence::Optional),
                         json::field({"tool_calls"}, &StreamDelta::tool_calls, json::Presence::Optional),
                     });
  return rec;
}

const json::Record<StreamChoice>& StreamChoice::json_record() {
  static const auto rec = json::record<StreamChoice>(
      "StreamChoice", {
                          json::field({"delta"}, &StreamChoice::delta),
                          json::field({"finish_reason"}, &StreamChoice::finish_reason, json::Presence::Optional),
                      });
  return rec;
}

const json::Record<StreamChunk>& StreamChunk::json_record() {
  static const auto rec = json::record<StreamChunk>("StreamChunk", {
                                                                       json::field({"choices"}, &StreamChunk::choices),
                                                                   });
  return rec;
}

// ---------------------------------------------------------------------------------------------
// Request

namespace {

json::Value text_message(const char* role, const std::string& content) {
  json::Value m = json::Value::object();
  m["role"] = role;
  m["content"] = content;
  return m;
}

json::Value tool_calls_json(const std::vector<ToolCall>& tool_calls) {
  json::Value calls = json::Value::array();
  for (const ToolCall& call : tool_calls) {
    json::Value c = json::Value::object();
    c["id"] = call.id;
    c["type"] = "function";
    json::Value f = json::Value::object();
    f["name"] = call.function.name;
    f["arguments"] = call.function.arguments;
    c["function"] = std::move(f);
    calls.push_back(std::move(c));
  }
  return calls;
}

// One entry of "messages"; nothing for a message that is not sent.
std::optional<json::Value> message_json(const Message& msg) {
  json::Value m = json::Value::object();
  switch (msg.role) {
    case MessageRole::User:
      m["role"] = "user";
      m["content"] = msg.content;
      break;
    case MessageRole::Assistant:
      m["role"] = "assistant";
      // A message that only calls tools goes out without a "content" key rather than with an empty
      // string.
      if (!msg.content.empty()) m["content"] = msg.content;
      if (msg.tool_calls) m["tool_calls"] = tool_calls_json(*msg.tool_calls);
      break;
    case MessageRole::System:
      m["role"] = "system";
      m["content"] = msg.content;
      break;
    case MessageRole::Function:
      m["role"] = "function";
      m["content"] = msg.content;
      if (msg.name) m["name"] = *msg.name;
      break;
    case MessageRole::Tool:
      m["role"] = "tool";
      m["content"] = msg.content;
      if (msg.tool_call_id) m["tool_call_id"] = *msg.tool_call_id;
      if (msg.name) m["name"] = *msg.name;
      break;
    case MessageRole::Reasoning:
      // Reasoning is not sent back to the model; messages_json leaves out the entry when it gets
      // nullopt.
      return std::nullopt;
  }
  return m;
}

// "messages": the system prompt first, then the conversation.
json::Value messages_json(const std::optional<std::string>& system_prompt, const std::vector<Message>& messages) {
  json::Value list = json::Value::array();
  // The prompt is added in front of whatever the conversation holds. A System message inside
  // `messages` is still sent in its own place, so the list can carry more than one.
  if (system_prompt) list.push_back(text_message("system", *system_prompt));
  for (const Message& msg : messages) {
    if (auto m = message_json(msg)) list.push_back(std::move(*m));
  }
  return list;
}

json::Value tools_json(const std::vector<ActionDefinition>& tools) {
  json::Value defs = json::Value::array();
  for (const ActionDefinition& a : tools) {
    json::Value f = json::Value::object();
    f["name"] = a.name;
    f["description"] = a.description;
    f["parameters"] = a.parameters;
    json::Value t = json::Value::object();
    t["type"] = "function";
    t["function"] = std::move(f);
    defs.push_back(std::move(t));
  }
  return defs;
}

}  // namespace

json::Value build_compatible_request_body(const DirectClientConfig& config,
                                          const std::optional<std::string>& system_prompt,
                                          const std::vector<Message>& messages,
                                          const std::vector<ActionDefinition>& tools) {
  json::Value body = json::Value::object();
  body["model"] = config.model;
  body["messages"] = messages_json(system_prompt, messages);
  // Without tools the key is absent, not an empty array.
  if (!tools.empty()) body["tools"] = tools_json(tools);
  body["temperature"] = json_number(config.temperature);
  body["stream"] = true;
  // start_compatible_stream erases exactly this key to make its second body, so anything else
  // added for the usage option has to be erased there too.
  if (config.include_usage) body["stream_options"] = json::Value{{"include_usage", true}};
  if (config.reasoning_effort) body["reasoning_effort"] = *config.reasoning_effort;
  return body;
}

namespace {

// Gives an early failure the same awaitable type as a real send. The error is taken by value
// because the coroutine body runs only when awaited, after the caller's locals are gone.
asio::awaitable<Result<LlmChunkStreamPtr, LlmError>> fail_now(LlmError e) { co_return Err{std::move(e)}; }

// A refusal of the usage option: see the header.
bool refuses_usage_option(int status, std::string_view body) {
  // Both the status and the text must match: a 422 that mentions stream_options counts, a 400
  // about an unknown model does not, and a 500 does not whatever its body says.
  if (status != 400 && status != 422) return false;
  return body.find("stream_options") != std::string_view::npos || body.find("include_usage") != std::string_view::npos;
}

// An invalid-key answer may echo the key it refused: no error text or breadcrumb carries it.
// With `without_usage` (the body without the usage option), a refusal sends that body instead.
asio::awaitable<Result<LlmChunkStreamPtr, LlmError>> send_compatible(platform::HttpClient http,
                                                                     platform::HttpRequest request,
                                                                     std::optional<std::string> without_usage,
                                                                     BreadcrumbSink breadcrumbs, std::string secret) {
  // Holds `breadcrumbs` by reference, so it must not be called after the sink is moved into the
  // stream below.
  auto crumb = [&](const std::string& m) {
    if (breadcrumbs) breadcrumbs(kCategory, m);
  };
  std::optional<platform::HttpRequest> retry;
  if (without_usage) {
    // Copied before the request is moved into the first send. The second attempt therefore has the
    // same URL and headers, and only its body differs.
    retry = request;
    retry->body = std::move(*without_usage);
  }
  auto response = co_await http.send(std::move(request));
  // The refusal's body, when it was read to look for the option's name.
  std::optional<Result<std::string, platform::HttpError>> refusal;
  // The body is read this early only if there is a second request to fall back on. It is kept in
  // `refusal` because the error path below needs the same text and must not read the response
  // again.
  if (response && retry && (response->status() == 400 || response->status() == 422)) {
    refusal = co_await response->read_all();
    // A body that could not be read counts as empty text here, which names no option, so no second
    // request is made and the failure is reported with "Unknown error" as its body.
    const std::string text =
        *refusal ? platform::decode_body_text(**refusal, response->header("content-type")) : std::string();
    if (refuses_usage_option(response->status(), text)) {
      crumb("usage option refused with status " + std::to_string(response->status()) + "; asking without it");
      // The text belongs to the first answer. If it stayed, a failure of the second request would
      // be reported with the first one's body. The second answer is final: it is not checked for
      // the option again.
      refusal.reset();
      response = co_await http.send(std::move(*retry));
    }
  }
  // Reached by a failure of either send, the first or the one without the option.
  if (!response) {
    const std::string text = providers::redact(response.error().message, secret);
    crumb("api_error: request failed: " + text);
    co_return Err{LlmError::completion(text)};
  }
  const int status = response->status();
  // Only the status decides here. The body of a 2xx answer is still unread, and an error object
  // inside it is found by the decoder. A 3xx that gets this far is treated as a failure.
  if (status >= 200 && status <= 299) {
    co_return stream_compatible_chat(std::move(*response), std::move(breadcrumbs), std::move(secret));
  }

  // (Kept out of a conditional expression: gcc 12 mishandles a co_await inside one.)
  if (!refusal) refusal = co_await response->read_all();
  const auto& raw = *refusal;
  const std::string body = providers::redact(
      raw ? platform::decode_body_text(*raw, response->header("content-type")) : std::string("Unknown error"), secret);
  const std::string s =
      std::to_string(status) + " " + std::string(platform::standard_reason_phrase(status).value_or("<unknown status code>"));
  crumb("api_error: " + s + " " + body);
  // The error carries the text made for showing as well as the bare status and body, both already
  // redacted, so callers can look at the status without picking the text apart.
  co_return Err{LlmError::completion(providers::status_failure_text(status, body))
                    .with_http_failure(ProviderHttpFailure{status, body})};
}

}  // namespace

// Not a coroutine itself: the checks and the building of both bodies run during the call, and only
// the sending waits for the await. What send_compatible needs is copied or moved into it, so the
// references passed here need to live only until this function returns.
asio::awaitable<Result<LlmChunkStreamPtr, LlmError>> start_compatible_stream(
    const DirectClientConfig& config, const std::optional<std::string>& system_prompt,
    const std::vector<Message>& messages, const std::vector<ActionDefinition>& tools, BreadcrumbSink breadcrumbs) {
  const std::string authorization = "Bearer " + config.api_key;
  // A key that cannot stand in a header, for example one with a line break in it, fails before
  // anything is sent. The error text is fixed and does not quote the key.
  if (!config.api_key.empty() && !platform::is_valid_header_value(authorization)) {
    const std::string text = "failed to parse header value";
    if (breadcrumbs) breadcrumbs(kCategory, "api_error: header creation failed: " + text);
    return fail_now(LlmError::client_init(text));
  }
  platform::HttpRequest request;
  request.method = "POST";
  request.url = config.base_url + "/chat/completions";
  request.headers = {{"Content-Type", "application/json"}};
  // A local server without a key gets no Authorization header at all.
  if (!config.api_key.empty()) request.headers.push_back({"Authorization", authorization});
  json::Value body = build_compatible_request_body(config, system_prompt, messages, tools);
  request.body = dump(body);
  std::optional<std::string> without_usage;
  if (config.include_usage) {
    // The same JSON value is serialized a second time after one key is removed, so the two bodies
    // cannot drift apart in any other field.
    body.erase("stream_options");
    without_usage = dump(body);
  }
  return send_compatible(config.http_client, std::move(request), std::move(without_usage), std::move(breadcrumbs),
                         config.api_key);
}

// ---------------------------------------------------------------------------------------------
// Decoder

CompatibleStreamDecoder::CompatibleStreamDecoder(BreadcrumbSink breadcrumbs, std::string secret)
    : breadcrumbs_(std::move(breadcrumbs)), secret_(std::move(secret)) {}

void CompatibleStreamDecoder::breadcrumb(std::string_view message) const {
  if (breadcrumbs_) breadcrumbs_(kCategory, message);
}

// Drops the bytes already handled before adding new ones, so the buffer holds little more than the
// unfinished line. With head_ 10, scan_ 14 and 14 bytes, 4 bytes stay and scan_ becomes 4. scan_
// is never below head_, which the subtraction relies on. A view into bytes_ does not survive this
// call.
void CompatibleStreamDecoder::append(std::string_view bytes) {
  if (head_ > 0) {
    bytes_.erase(0, head_);
    scan_ -= head_;
    head_ = 0;
  }
  bytes_.append(bytes);
}

// Handles at most one complete line. False means that no whole line is buffered or the stream has
// ended; true says only that a line was consumed, which may have added no item.
bool CompatibleStreamDecoder::handle_next_line(std::vector<LlmStreamItem>& out) {
  if (ended_) return false;
  const std::size_t nl = bytes_.find('\n', std::max(head_, scan_));
  if (nl == std::string::npos) {
    // Remembers how far the search got: if 7 bytes without a line feed are buffered, the search
    // after the next append starts at byte 7 instead of at the line's start.
    scan_ = bytes_.size();
    return false;
  }
  // A line feed byte never occurs inside a multi-byte UTF-8 sequence, so the line holds whole
  // characters however the network split the body.
  const std::string_view line(bytes_.data() + head_, nl - head_);
  head_ = nl + 1;
  scan_ = head_;
  // The result is dropped on purpose of the contract: a complete line that is not JSON is skipped.
  // Only the unterminated rest of a body can be reported as a cut event, in handle_rest.
  handle_line(line, out);
  return true;
}

// open_run and close_run check the flag first, so callers may call them freely and a start or an
// end is not sent twice in a row.
void CompatibleStreamDecoder::open_run(std::vector<LlmStreamItem>& out) {
  if (!in_reasoning_) {
    in_reasoning_ = true;
    out.emplace_back(LlmChunk(chunk::ReasoningStart{}));
  }
}

void CompatibleStreamDecoder::close_run(std::vector<LlmStreamItem>& out) {
  if (in_reasoning_) {
    in_reasoning_ = false;
    out.emplace_back(LlmChunk(chunk::ReasoningEnd{}));
  }
}

// Returns false only when the payload is not JSON at all. Blank lines, comments, other fields and
// JSON of an unexpected shape all return true.
bool CompatibleStreamDecoder::handle_line(std::string_view raw, std::vector<LlmStreamItem>& out) {
  const std::string decoded = decode_utf8_lossy(raw);
  const std::string_view line = trim_white_space(decoded);
  if (line.empty() || line.front() == ':') return true;
  std::string_view payload;
  if (starts_with(line, "data:")) {
    // The field's value, with or without the one blank that may follow the colon.
    payload = trim_white_space(line.substr(5));
  } else if (line.front() == '{') {
    // A bare object without "data:" is read as a payload too, so an error sent as plain JSON with
    // status 200 is still noticed.
    payload = line;
  } else {
    return true;  // event:, id:, retry:, ...
  }

  // The order matters to the consumer: the reasoning run is closed, then the collected tool calls
  // are given, then the usage. Calls already given on "tool_calls" are no longer in the table and
  // are not repeated. Once ended_ is set, bytes after this line are not read.
  if (payload == "[DONE]") {
    close_run(out);
    drain(out);
    give_usage(out);
    ended_ = true;
    return true;
  }
  // Done before the chunk is read, so usage is picked up even from a payload that does not fit
  // StreamChunk. It is only stored here and given out at the end.
  take_usage(payload);
  auto parsed = json::from_text<StreamChunk>(payload);
  if (parsed) {
    for (StreamChoice& choice : parsed->choices) handle_choice(choice, out);
    return true;
  }
  // A second, untyped parse tells broken JSON (false) from JSON of another shape, such as an error
  // object.
  auto any = json::parse(payload);
  if (!any) return false;
  if (any->is_object() && any->contains("error")) {
    const json::Value& error = (*any)["error"];
    // Stays as it is when "error" is not an object, for example a plain string, or has no string
    // "message".
    std::string message = "Unknown API error";
    if (error.is_object()) {
      if (auto it = error.find("message"); it != error.end() && it->is_string()) message = it->get<std::string>();
    }
    message = providers::redact(std::move(message), secret_);
    breadcrumb("stream_parse_error: API error in stream: " + message);
    // The item holds the prefixed text and, separately, the provider's own message. It does not
    // end the stream: ended_ stays false and later lines are still decoded.
    out.emplace_back(Err{LlmError::completion("API 错误: " + message).with_provider_message(message)});
  }
  // Any other JSON that is not a chunk is skipped.
  return true;
}

// The parts of one delta are given in a fixed order: reasoning, text, tool calls, finish reason.
// With no run open, a delta with reasoning "a" and content "b" yields ReasoningStart, Reasoning
// "a", ReasoningEnd, Text "b".
void CompatibleStreamDecoder::handle_choice(StreamChoice& choice, std::vector<LlmStreamItem>& out) {
  StreamDelta& delta = choice.delta;

  // A present but empty reasoning_content wins over reasoning_text and yields nothing.
  const std::optional<std::string>& reasoning = delta.reasoning_content ? delta.reasoning_content : delta.reasoning_text;
  if (reasoning && !reasoning->empty()) {
    open_run(out);
    out.emplace_back(LlmChunk(chunk::Reasoning{*reasoning}));
  }

  if (delta.content && !delta.content->empty()) {
    close_run(out);
    out.emplace_back(LlmChunk(chunk::Text{std::move(*delta.content)}));
  }

  if (delta.tool_calls) {
    auto named_thought = [](const StreamToolCall& c) {
      return c.function && c.function->name && *c.function->name == "thought";
    };
    if (std::any_of(delta.tool_calls->begin(), delta.tool_calls->end(),
                    [&](const StreamToolCall& c) { return !named_thought(c); })) {
      close_run(out);
    }
    for (StreamToolCall& call : *delta.tool_calls) {
      // A continuation may carry only an index and more arguments, so whether it belongs to a
      // "thought" call is known only from the entry stored by an earlier fragment.
      auto existing = calls_.find(call.index);
      const bool index_is_thought = existing != calls_.end() && existing->second.name == "thought";
      if (!call.function && index_is_thought) continue;
      // Either condition implies that call.function is set, because a fragment without one was
      // skipped above or has no name; the dereference below depends on that.
      if (named_thought(call) || (call.function && index_is_thought)) {
        // Reasoning that a model streams as calls of a tool named "thought": never a tool call.
        const auto& arguments = call.function->arguments;
        if (arguments && !arguments->empty()) {
          open_run(out);
          std::string text = thought_text(*arguments);
          if (!text.empty()) out.emplace_back(LlmChunk(chunk::Reasoning{std::move(text)}));
        }
        // The entry only marks the index as "thought" for later fragments. Its arguments stay
        // empty, since the text has already been given as reasoning, and drain skips it by name.
        if (existing == calls_.end()) calls_.emplace(call.index, PartialToolCall{"thought", std::nullopt, {}});
        continue;
      }
      PartialToolCall& entry = calls_[call.index];
      // Some providers repeat "id":"" on every continuation of a call: that is no new id.
      if (call.id && !call.id->empty()) entry.id = call.id;
      if (call.function) {
        if (call.function->name) {
          entry.name = *call.function->name;
          // insert reports whether the index is new, so a provider that repeats the name on each
          // fragment still causes a single ToolCallStart. The id given with it is the one known so
          // far; one that arrives later appears only in the final ToolCall.
          if (started_.insert(call.index).second) {
            close_run(out);  // a "thought" entry earlier in this list may have opened one
            out.emplace_back(LlmChunk(chunk::ToolCallStart{entry.id, entry.name}));
          }
        }
        // Fragments are joined as text and parsed only in drain: {"a": followed by 1} is valid
        // JSON only once both are there.
        if (call.function->arguments) entry.arguments += *call.function->arguments;
      }
    }
  }

  // Other finish reasons leave the table alone; its calls are then given at "[DONE]", or dropped
  // if the body ends without it.
  if (choice.finish_reason && *choice.finish_reason == "tool_calls") {
    close_run(out);
    drain(out);
  }
}

// The usage a chunk carries (the last chunk, with no choices, when the request asked for it; some
// servers send it with every chunk, the last one counting). Only a chunk that names it is read
// twice.
void CompatibleStreamDecoder::take_usage(std::string_view payload) {
  if (payload.find("\"usage\"") == std::string_view::npos) return;
  auto any = json::parse(payload);
  if (!any || !any->is_object()) return;
  auto it = any->find("usage");
  if (it == any->end()) return;
  // A value that yields no usage leaves the earlier one in place, and a later readable one
  // replaces it; nothing is summed.
  if (auto usage = chat_completions_usage(*it)) usage_ = *usage;
}

void CompatibleStreamDecoder::give_usage(std::vector<LlmStreamItem>& out) {
  // The exchange empties usage_, so it is given once. This matters when a body ends in "[DONE]"
  // without a line feed: handle_rest gives the usage, and the second call in finish then finds
  // nothing.
  if (usage_) out.emplace_back(LlmChunk(*std::exchange(usage_, std::nullopt)));
}

void CompatibleStreamDecoder::drain(std::vector<LlmStreamItem>& out) {
  // The table is taken out and cleared first, so a second drain, as when "[DONE]" follows
  // "tool_calls", gives nothing twice.
  auto calls = std::move(calls_);
  calls_.clear();
  for (auto& [index, entry] : calls) {
    // An entry that never got a name had no ToolCallStart either, and cannot be called.
    if (entry.name.empty() || entry.name == "thought") continue;
    // Arguments that do not parse, including none at all, become an empty object, so the call is
    // still given and a tool without parameters works.
    auto arguments = json::parse(entry.arguments);
    out.emplace_back(LlmChunk(chunk::ToolCall{std::move(entry.id), std::move(entry.name),
                                              arguments ? std::move(*arguments) : json::Value::object(),
                                              std::nullopt}));
  }
}

void CompatibleStreamDecoder::handle_rest(bool report_cut, std::vector<LlmStreamItem>& out) {
  // A copy, because the buffer is cleared before the line is handled. An empty rest counts as a
  // blank line and reports nothing, while a rest such as data: {"cho is not JSON and gives the
  // error when report_cut is set.
  const std::string rest = bytes_.substr(head_);
  bytes_.clear();
  head_ = scan_ = 0;
  // A body need not end with a line feed (a 200 answer that is one JSON error object often
  // does not); what JSON cannot read is the last event cut short, and the answer is incomplete.
  if (!handle_line(rest, out) && report_cut) stream_error(kEndedInsideEvent, out);
}

void CompatibleStreamDecoder::stream_error(std::string_view text, std::vector<LlmStreamItem>& out) {
  const std::string redacted = providers::redact(std::string(text), secret_);
  breadcrumb("stream_parse_error: " + redacted);
  out.emplace_back(Err{LlmError::stream(redacted)});
}

// The error item comes before anything decoded from the bytes still buffered. Passing false to
// finish keeps a half-received event from being reported as a second error for the same failure.
void CompatibleStreamDecoder::body_failed(std::string_view text, std::vector<LlmStreamItem>& out) {
  if (ended_) return;
  stream_error(text, out);
  finish(false, out);
}

void CompatibleStreamDecoder::body_ended(std::vector<LlmStreamItem>& out) { finish(true, out); }

// The common ending for both outcomes; report_cut is true only when the body ended normally. It
// leaves ended_ set on every path, which lets next() finish once the pending items are taken.
void CompatibleStreamDecoder::finish(bool report_cut, std::vector<LlmStreamItem>& out) {
  while (handle_next_line(out)) {
  }
  // A failed body has had its error item; the rest is whatever arrived before the failure.
  if (!ended_) handle_rest(report_cut, out);
  // A body that ends without "[DONE]" still gives the usage.
  if (report_cut) give_usage(out);
  // A table not drained by "tool_calls" or "[DONE]" is dropped unread, and an open reasoning
  // run gets no end here.
  calls_.clear();
  ended_ = true;
}

// ---------------------------------------------------------------------------------------------
// Stream

namespace {

// Turns the decoder into a stream its caller pulls from. Nothing is read ahead: the network is
// asked for more only when no item is waiting and no complete line is buffered.
class CompatibleChatStream final : public LlmChunkStream {
 public:
  CompatibleChatStream(platform::HttpResponse response, BreadcrumbSink breadcrumbs, std::string secret)
      : response_(std::move(response)), decoder_(std::move(breadcrumbs), std::move(secret)) {}

  asio::awaitable<std::optional<LlmStreamItem>> next() override {
    for (;;) {
      // Waiting items go first, before the ended check, so what the last line or the failure
      // produced is still delivered after the decoder has ended.
      if (!pending_.empty()) {
        LlmStreamItem item = std::move(pending_.front());
        pending_.pop_front();
        co_return item;
      }
      if (decoder_.ended()) {
        // Later calls take this branch again and return nullopt, so the empty response_ is not
        // used below.
        response_.reset();  // releases the connection
        co_return std::nullopt;
      }
      scratch_.clear();
      if (!decoder_.handle_next_line(scratch_)) {
        auto piece = co_await response_->next_chunk();
        if (!piece) {
          // A read failure is not returned directly. It becomes an item like any other, and the
          // stream ends after the pending ones.
          decoder_.body_failed(piece.error().message, scratch_);
        } else if (!piece->has_value()) {
          decoder_.body_ended(scratch_);
        } else {
          decoder_.append(**piece);
        }
      }
      // One line can give several items, for example a closing reasoning run, two tool calls and
      // the usage at "[DONE]", or none, in which case the loop goes round again.
      for (auto& item : scratch_) pending_.push_back(std::move(item));
    }
  }

  SizeHint size_hint() const override {
    // Exactly nothing is left only when both hold. Otherwise the lower bound is still 0, because
    // the remaining bytes may hold no item, and the upper bound is unknown.
    if (decoder_.ended() && pending_.empty()) return SizeHint{0, 0};
    return SizeHint{0, std::nullopt};
  }

 private:
  std::optional<platform::HttpResponse> response_;
  CompatibleStreamDecoder decoder_;
  std::deque<LlmStreamItem> pending_;  // the items of one line
  std::vector<LlmStreamItem> scratch_;
};

}  // namespace

// Takes over the response and does not look at its status, so the caller must have checked that
// first, as send_compatible does.
LlmChunkStreamPtr stream_compatible_chat(platform::HttpResponse response, BreadcrumbSink breadcrumbs,
                                         std::string secret) {
  return std::make_unique<CompatibleChatStream>(std::move(response), std::move(breadcrumbs), std::move(secret));
}

}  // namespace drovelith::copilot
