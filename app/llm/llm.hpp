#pragma once
// The LLM layer's model: one streaming conversation call per model, whose output arrives as
// `LlmChunk` values whatever the provider.
//
//  - `LlmChunk`: answer text, tool-call announcements, complete tool calls, reasoning text in
//    runs (`ReasoningStart` ... `Reasoning`* ... `ReasoningEnd`), and the call's token usage
//    (`Usage`, at most one, after everything else) where the provider reports it.
//  - `LlmError`: the layer's error, with the English display texts the user sees.
//  - `LlmChunkStream`: the stream a call returns; each item is a chunk or an error.
//  - The stream adapters: they turn the item sequence of a provider protocol client (OpenAI
//    Responses, Anthropic Messages, Gemini) into chunks and add the reasoning-run markers, so
//    that a consumer never sees reasoning outside a run, nor text or a tool call inside one.
//
// Thread-safety: chunks and errors are plain values. A stream is polled by one task at a time;
// it holds no lock and may move between the runtime's threads between polls.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "drovelith/support/json_reader.hpp"
#include "drovelith/support/result.hpp"

namespace drovelith::copilot {

namespace chunk {

// A piece of the answer text; never empty.
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};

// The model has begun a call of the tool `name`; `id` is what the provider sent with the name.
struct ToolCallStart {
  std::optional<std::string> id;
  std::string name;
  bool operator==(const ToolCallStart&) const = default;
};

// One complete tool call. `item_id` is present only where the provider gives a call two
// identifiers (output item and call); `id` then holds the call identifier.
struct ToolCall {
  std::optional<std::string> id;
  std::string name;
  json::Value arguments;
  std::optional<std::string> item_id;
  bool operator==(const ToolCall&) const = default;
};

struct ReasoningStart {
  bool operator==(const ReasoningStart&) const = default;
};

// A piece of reasoning text inside a run; never empty.
struct Reasoning {
  std::string text;
  bool operator==(const Reasoning&) const = default;
};

struct ReasoningEnd {
  bool operator==(const ReasoningEnd&) const = default;
};

// The tokens one model call took, in one shape for every protocol: `input_tokens` counts the
// whole prompt (cached tokens included), `output_tokens` the whole answer (reasoning included);
// the two details are present only where the provider reports them.
struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<std::uint64_t> cached_tokens;
  std::optional<std::uint64_t> reasoning_tokens;
  bool operator==(const Usage&) const = default;
};

}  // namespace chunk

using LlmChunk = std::variant<chunk::Text, chunk::ToolCallStart, chunk::ToolCall, chunk::ReasoningStart,
                              chunk::Reasoning, chunk::ReasoningEnd, chunk::Usage>;

// A one-line form for logs and test failures, e.g. `Text "hi"` or `ToolCall id="c1" name="f"
// arguments={"a":1}`.
std::string debug_string(const LlmChunk& c);

enum class LlmErrorKind { UnknownProvider, MissingApiKey, MissingBaseUrl, ClientInit, Completion, Stream };

// A provider's answer with a status outside 200..299: the status and the body as read (the
// API key redacted).
struct ProviderHttpFailure {
  int status = 0;
  std::string body;
  bool operator==(const ProviderHttpFailure&) const = default;
};

class LlmError {
 public:
  static LlmError unknown_provider(std::string provider);  // the provider as configured
  static LlmError missing_api_key(std::string provider);   // the provider as configured
  static LlmError missing_base_url();
  static LlmError client_init(std::string text);
  static LlmError completion(std::string text);
  static LlmError stream(std::string text);

  LlmErrorKind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }

  // "Unknown LLM provider: X", "API key is required for provider: X", "Base URL is required for
  // custom provider", "Failed to initialize LLM client: X", "LLM completion failed: X",
  // "Streaming error: X".
  std::string display() const;

  // What the failure is made of, beside its text, so that the user can be shown a readable
  // form of it: the HTTP answer that caused it, or the message of an error the provider sent
  // inside its stream. display() keeps the whole text, body included, for logs and reports.
  const std::optional<ProviderHttpFailure>& http_failure() const { return http_; }
  const std::optional<std::string>& provider_message() const { return provider_message_; }
  LlmError with_http_failure(ProviderHttpFailure failure) &&;
  LlmError with_provider_message(std::string message) &&;

  // Kind and payload; the details above follow from them.
  bool operator==(const LlmError& other) const { return kind_ == other.kind_ && payload_ == other.payload_; }

 private:
  LlmError(LlmErrorKind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}
  LlmErrorKind kind_;
  std::string payload_;
  std::optional<ProviderHttpFailure> http_;
  std::optional<std::string> provider_message_;
};

// One item of a stream.
using LlmStreamItem = Result<LlmChunk, LlmError>;

std::string debug_string(const LlmStreamItem& item);

struct SizeHint {
  std::size_t lower = 0;
  std::optional<std::size_t> upper;  // absent: unknown
  bool operator==(const SizeHint&) const = default;
};

// The stream of one call. Destroying it before its end closes the underlying HTTP response,
// which ends the call at the provider.
class LlmChunkStream {
 public:
  LlmChunkStream() = default;
  LlmChunkStream(const LlmChunkStream&) = delete;
  LlmChunkStream& operator=(const LlmChunkStream&) = delete;
  virtual ~LlmChunkStream() = default;

  // The next item, or nothing at the end of the stream; after the end every call answers
  // nothing again. Cancelling the wait (Asio per-operation cancellation) stops the call.
  // REQUIRES: no other next() of this stream is pending.
  virtual boost::asio::awaitable<std::optional<LlmStreamItem>> next() = 0;

  // Lower bound 0; upper bound unknown while the stream runs, 0 once it has ended.
  virtual SizeHint size_hint() const = 0;
};

using LlmChunkStreamPtr = std::unique_ptr<LlmChunkStream>;

// Reads a stream to its end (or its first error, included) and returns every item. For tests
// and tools; the agent reads item by item.
boost::asio::awaitable<std::vector<LlmStreamItem>> collect(LlmChunkStream& stream);

// ---------------------------------------------------------------------------------------------
// Provider protocol streams and their adapters.

// The items of a provider protocol client's stream, as the adapters see them.
namespace provider_item {

struct TextPiece {
  std::string text;
};
// `call_id` is given where the protocol reports an output-item identifier (`id`) and a call
// identifier; otherwise `id` is the call identifier.
struct CompleteToolCall {
  std::string id;
  std::optional<std::string> call_id;
  std::string name;
  json::Value arguments;
};
struct ToolCallNameDelta {
  std::string id;
  std::string name;
};
struct ToolCallArgumentsDelta {
  std::string id;
  std::string text;
};
struct CompleteReasoning {
  std::vector<std::string> pieces;
};
struct ReasoningDelta {
  std::string text;
};
struct FinalResponse {
  json::Value response;
  json::Value usage;
  std::optional<chunk::Usage> tokens = std::nullopt;  // `usage` read, where it holds counts
};
// A failure the protocol client reports while streaming (HTTP status, broken connection,
// unreadable event, the provider's error event), with its display text.
struct Failure {
  std::string text;
  std::optional<ProviderHttpFailure> http = std::nullopt;  // for an error status
};

}  // namespace provider_item

using ProviderStreamItem =
    std::variant<provider_item::TextPiece, provider_item::CompleteToolCall, provider_item::ToolCallNameDelta,
                 provider_item::ToolCallArgumentsDelta, provider_item::CompleteReasoning,
                 provider_item::ReasoningDelta, provider_item::FinalResponse, provider_item::Failure>;

// The stream of a provider protocol client. Polled by one task at a time.
class ProviderEventStream {
 public:
  virtual ~ProviderEventStream() = default;
  // The next item, or nothing at the end.
  virtual boost::asio::awaitable<std::optional<ProviderStreamItem>> next() = 0;
};

// The adapters of the three protocol kinds; they behave identically. Each owns `source`,
// yields at most one chunk per provider item plus the reasoning markers, closes an open
// reasoning run before an error item and before the end, and ends after the first error item
// (releasing `source`). REQUIRES: source != nullptr.
LlmChunkStreamPtr adapt_responses_stream(std::unique_ptr<ProviderEventStream> source);
LlmChunkStreamPtr adapt_gemini_stream(std::unique_ptr<ProviderEventStream> source);
LlmChunkStreamPtr adapt_anthropic_stream(std::unique_ptr<ProviderEventStream> source);

// The adapters' mapping and run tracking without the asynchronous shell, one provider item at
// a time. Not thread-safe; one per stream.
class ReasoningRunTracker {
 public:
  // Appends the items that `item` yields to `out`. REQUIRES: !ended().
  void on_item(ProviderStreamItem item, std::vector<LlmStreamItem>& out);
  // The provider stream ended: closes an open run. REQUIRES: !ended().
  void on_end(std::vector<LlmStreamItem>& out);
  // After a failure or the end nothing more is accepted.
  bool ended() const { return ended_; }

 private:
  void deliver(LlmChunk c, std::vector<LlmStreamItem>& out);
  bool in_reasoning_ = false;
  bool ended_ = false;
};

}  // namespace drovelith::copilot
