#pragma once
// The program's own client for providers with an OpenAI-style chat-completions endpoint: one
// streaming POST to `base_url` + "/chat/completions", whose server-sent events become
// `LlmChunk` values: text, reasoning runs (from `reasoning_content` / `reasoning_text` deltas
// and from tool calls named "thought"), `ToolCallStart` at a call's first named delta and the
// finished `ToolCall`s, assembled by index, at finish_reason "tool_calls" or at "[DONE]", and
// last the call's `Usage` when a chunk carried one.
//
// Usage: the request asks for it with `stream_options: {"include_usage": true}`, which some
// servers refuse. An answer of 400 or 422 whose body names the option ("stream_options" or
// "include_usage", as such refusals do: an unknown or extra argument) is that refusal: the request
// is sent once more without the option, and that answer is the call's. Any other failure is the
// call's at once (a refused key must not cost a second request).
//
// The event parser works on bytes: the body is split into lines at line feeds and each whole
// line is decoded as UTF-8, so a character that the network splits between two reads arrives
// intact (Chinese text and tool arguments are full of such splits).
//
// Failures: before the stream exists they are `LlmError` values (a key that cannot be a header
// value, a request that cannot be sent, a status outside 200..299 with its body text); once it
// runs they are error items: an "error" object sent by the provider yields a `Completion` item
// and the stream goes on; a broken body, or one that ends inside its last event, yields a
// `Stream` item and the stream ends. No error text or breadcrumb carries the API key: a server
// that echoes it has it replaced by "[REDACTED]".
//
// Thread-safety: a configuration is a value (its HTTP client is a shared handle). A stream is
// polled by one task at a time and may move between threads between polls.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/llm/llm.hpp"
#include "app/agui/types.hpp"
#include "platform/http_client.hpp"

namespace drovelith::copilot {

struct DirectClientConfig {
  std::string base_url;  // without a trailing "/"
  std::string api_key;   // sent as a Bearer token; never logged
  std::string model;
  std::optional<std::string> reasoning_effort;  // never present-but-empty
  platform::HttpClient http_client;             // default settings, no time limit
  float temperature = 0.0f;
  std::string provider_label;  // "qwen", "kimi", "zhipu", "deepseek", "ollama", "lmstudio" or "custom"
  bool include_usage = true;   // ask for the usage chunk (`stream_options`)
};

// Where the client leaves its crash-report breadcrumbs: (category, message). The category is
// always "llm". An empty function records nothing.
using BreadcrumbSink = std::function<void(std::string_view category, std::string_view message)>;

// The request body: compact JSON, keys in the order model, messages, tools (left out when
// there are none), temperature, stream, stream_options (only with include_usage),
// reasoning_effort (left out when absent).
json::Value build_compatible_request_body(const DirectClientConfig& config,
                                          const std::optional<std::string>& system_prompt,
                                          const std::vector<Message>& messages,
                                          const std::vector<ActionDefinition>& tools);

// Sends the request and completes when the status and headers have arrived: with the stream
// for a 2xx status, else with the error. Copies what it needs before it first suspends, so the
// arguments need only live until the call is awaited.
boost::asio::awaitable<Result<LlmChunkStreamPtr, LlmError>> start_compatible_stream(
    const DirectClientConfig& config, const std::optional<std::string>& system_prompt,
    const std::vector<Message>& messages, const std::vector<ActionDefinition>& tools,
    BreadcrumbSink breadcrumbs = {});

// The stream over an open 2xx response; `secret` (the API key) is redacted from its errors.
LlmChunkStreamPtr stream_compatible_chat(platform::HttpResponse response, BreadcrumbSink breadcrumbs = {},
                                         std::string secret = {});

// ---------------------------------------------------------------------------------------------
// The answer's wire types, read leniently (unknown keys skipped, a key given twice refused).

struct StreamFunction {
  std::optional<std::string> name;
  std::optional<std::string> arguments;
  static const json::Record<StreamFunction>& json_record();
};

struct StreamToolCall {
  std::uint32_t index = 0;  // 0 when missing
  std::optional<std::string> id;
  std::optional<StreamFunction> function;
  static const json::Record<StreamToolCall>& json_record();
};

struct StreamDelta {
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
  std::optional<std::string> reasoning_text;
  std::optional<std::vector<StreamToolCall>> tool_calls;
  static const json::Record<StreamDelta>& json_record();
};

struct StreamChoice {
  StreamDelta delta;
  std::optional<std::string> finish_reason;
  static const json::Record<StreamChoice>& json_record();
};

struct StreamChunk {
  std::vector<StreamChoice> choices;
  static const json::Record<StreamChunk>& json_record();
};

// The event parser of one answer, without I/O: bytes in, items out. The stream drives it; tests
// and the benchmark drive it directly. Not thread-safe.
class CompatibleStreamDecoder {
 public:
  // `secret` (the API key) is redacted from every error text and breadcrumb.
  explicit CompatibleStreamDecoder(BreadcrumbSink breadcrumbs = {}, std::string secret = {});

  // Appends body bytes. REQUIRES: !ended().
  void append(std::string_view bytes);
  // Handles the next complete line held, appending its items to `out`; false when no complete
  // line is held (or the stream has ended).
  bool handle_next_line(std::vector<LlmStreamItem>& out);
  // The body failed with `text`: a `Stream` item, then the end handling.
  void body_failed(std::string_view text, std::vector<LlmStreamItem>& out);
  // The body ended: the lines still held, then the unterminated rest, read as a line (a `Stream`
  // item when it is an event cut short), then the end.
  void body_ended(std::vector<LlmStreamItem>& out);
  // After "[DONE]" or the end of the body.
  bool ended() const { return ended_; }

 private:
  struct PartialToolCall {
    std::string name;
    std::optional<std::string> id;
    std::string arguments;
  };

  // False when the line's payload is not JSON at all (an event cut short, if it was the last).
  bool handle_line(std::string_view line, std::vector<LlmStreamItem>& out);
  void handle_choice(StreamChoice& choice, std::vector<LlmStreamItem>& out);
  void handle_rest(bool report_cut, std::vector<LlmStreamItem>& out);
  void finish(bool report_cut, std::vector<LlmStreamItem>& out);
  void stream_error(std::string_view text, std::vector<LlmStreamItem>& out);
  void drain(std::vector<LlmStreamItem>& out);
  void open_run(std::vector<LlmStreamItem>& out);
  void close_run(std::vector<LlmStreamItem>& out);
  void breadcrumb(std::string_view message) const;
  void take_usage(std::string_view payload);
  void give_usage(std::vector<LlmStreamItem>& out);

  BreadcrumbSink breadcrumbs_;
  std::string secret_;
  std::string bytes_;     // body bytes; those before head_ are handled already
  std::size_t head_ = 0;  // start of the first line not yet handled
  std::size_t scan_ = 0;  // bytes_[head_, scan_) holds no line feed
  bool in_reasoning_ = false;
  bool ended_ = false;
  std::map<std::uint32_t, PartialToolCall> calls_;  // drained in index order
  std::set<std::uint32_t> started_;
  std::optional<chunk::Usage> usage_;  // the last one a chunk carried, given at the end
};

}  // namespace drovelith::copilot
