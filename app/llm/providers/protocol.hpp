#pragma once
// The provider protocol library: one completion request model, its encoders for the OpenAI
// Responses, Anthropic Messages and Gemini streaming endpoints, the decoders of their event
// streams, and the streams that carry a request over the HTTP layer and deliver the decoded
// items (`ProviderStreamItem`) that the stream adapters of llm.hpp turn into chunks.
//
// What the decoders report, in every protocol:
//  - text pieces and reasoning pieces as they arrive;
//  - a tool call as a name delta when its name is known, argument deltas, and the complete
//    call when it is finished. The name delta carries the identifier that the complete call is
//    reported under (the call identifier), so a consumer can pair the two;
//  - the final response with its usage;
//  - a `Failure` for an error event, an event that cannot be read, an HTTP status outside
//    200..299, a broken body, or a body that ends before the protocol's closing event
//    (Responses and Messages) or, for Gemini, which has none, before its first response;
//    nothing follows a failure.
//
// Secrets: the API key travels only in a header. Every failure text has the key replaced by
// "[REDACTED]" in case a server echoes it.
//
// Thread-safety: the request model and the encoders are plain values and functions. A decoder
// or a stream is used by one task at a time and may move between threads between calls.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/llm/llm.hpp"
#include "app/llm/llm_client.hpp"
#include "app/llm/providers/sse.hpp"
#include "drovelith/support/json_reader.hpp"
#include "drovelith/support/result.hpp"
#include "platform/http_client.hpp"

namespace drovelith::copilot::providers {

// ---- request model

struct TextPart {
  std::string text;
};
// A call the model made. `id` is the output-item identifier where the provider has one (the
// Responses API), else equal to `call_id`.
struct ToolCallPart {
  std::string id;
  std::string call_id;
  std::string name;
  json::Value arguments;  // a JSON value, usually an object
};
// The result of the call `call_id`.
struct ToolResultPart {
  std::string id;
  std::string call_id;
  std::string content;
};
using Part = std::variant<TextPart, ToolCallPart, ToolResultPart>;

enum class ChatRole { User, Assistant };

struct ChatMessage {
  ChatRole role = ChatRole::User;
  std::vector<Part> parts;
};

struct ToolDefinition {
  std::string name;
  std::string description;
  json::Value parameters;  // JSON schema; null when the tool gave none
};

struct CompletionRequest {
  std::string model;
  std::optional<std::string> system;
  std::vector<ChatMessage> messages;  // oldest first
  std::vector<ToolDefinition> tools;
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
  json::Value additional_params;  // an object merged into the body last, or null
};

// ---- encoders: the JSON body of the streamed request, keys in a fixed order. The Messages
// and Gemini encoders leave out empty texts and turns left without parts, which those APIs
// refuse.

json::Value encode_responses_request(const CompletionRequest& request);
json::Value encode_anthropic_request(const CompletionRequest& request);
json::Value encode_gemini_request(const CompletionRequest& request);

// The HTTP requests: POST base + "/responses"; POST base + "/v1/messages" with the API version;
// POST base + "/v1beta/models/" + model + ":streamGenerateContent?alt=sse" with the key in the
// "x-goog-api-key" header.
platform::HttpRequest responses_http_request(const ProtocolClient& client, const CompletionRequest& request);
platform::HttpRequest anthropic_http_request(const ProtocolClient& client, const std::string& api_version,
                                             const CompletionRequest& request);
platform::HttpRequest gemini_http_request(const ProtocolClient& client, const CompletionRequest& request);

// ---- decoders

class EventDecoder {
 public:
  virtual ~EventDecoder() = default;
  // Appends the items of one event to `out`.
  virtual void on_event(const SseEvent& event, std::vector<ProviderStreamItem>& out) = 0;
  // The body ended; appends what the end yields (a final response where the protocol has no
  // closing event of its own).
  virtual void on_end(std::vector<ProviderStreamItem>& out) = 0;
  // The protocol's closing event has arrived; nothing after it is read.
  virtual bool finished() const = 0;
};

std::unique_ptr<EventDecoder> make_responses_decoder();
std::unique_ptr<EventDecoder> make_anthropic_decoder();
// Gemini gives calls no identifier; `make_id` supplies one per call (a fresh UUID by default).
std::unique_ptr<EventDecoder> make_gemini_decoder(std::function<std::string()> make_id = {});

// ---- the body of a 2xx answer

// Reads the body of a 2xx answer without I/O: bytes in, items out, in the order the stream
// delivers them. Events are decoded as they complete; the end hands the last event (without
// its blank line) and the protocol's end handling to the decoder; nothing is read after the
// protocol's closing event, and nothing follows the first failure, whose text has `secret`
// redacted. The streams drive one per answer; tests and fuzzers drive it directly.
// Not thread-safe.
class ProtocolBodyReader {
 public:
  // REQUIRES: decoder != nullptr.
  ProtocolBodyReader(std::unique_ptr<EventDecoder> decoder, std::string secret);

  // Appends body bytes, with the items of the events they complete. Nothing once done().
  void append(std::string_view bytes, std::vector<ProviderStreamItem>& out);
  // The body ended. Afterwards done().
  void end(std::vector<ProviderStreamItem>& out);
  // The body broke off with `text`: a failure. Afterwards done().
  void fail(std::string text, std::vector<ProviderStreamItem>& out);
  // After the closing event, a failure or the end: no item follows.
  bool done() const { return done_; }

 private:
  // Moves `items` to `out` up to and including the first failure (redacted), which ends the body.
  void deliver(std::vector<ProviderStreamItem>& items, std::vector<ProviderStreamItem>& out);

  std::unique_ptr<EventDecoder> decoder_;
  std::string secret_;
  SseEventParser parser_;
  std::vector<ProviderStreamItem> scratch_;
  bool done_ = false;
};

// ---- streams

// `text` with every occurrence of `secret` replaced by "[REDACTED]" (unchanged for an empty
// secret).
std::string redact(std::string text, std::string_view secret);

// The failure text of an answer with a status outside 200..299:
// "API error " + status + " " + reason phrase + ": " + body text.
std::string status_failure_text(int status, std::string_view body);

// A stream that sends `request` when it is first polled; a failed send or an error status
// becomes its first and only item, a `Failure`.
std::unique_ptr<ProviderEventStream> lazy_protocol_stream(platform::HttpClient http, platform::HttpRequest request,
                                                          std::unique_ptr<EventDecoder> decoder, std::string secret);

// Sends `request` and completes once the answer's head has arrived: with the stream for a
// status in 200..299, else with the failure (its text holds the error body).
boost::asio::awaitable<Result<std::unique_ptr<ProviderEventStream>, provider_item::Failure>> open_protocol_stream(
    platform::HttpClient http, platform::HttpRequest request, std::unique_ptr<EventDecoder> decoder,
    std::string secret);

}  // namespace drovelith::copilot::providers
