/*
 * Turns one conversation into a provider request and opens the answer as a stream of chunks.
 * Chat-completions clients are handed on at once; the others share one request mapping and then
 * differ in HTTP request, decoder and adapter. The OpenAI path returns without waiting for the
 * network, while the Anthropic and Gemini paths wait for the opening and turn its failure into an
 * error result. The mapping functions are synchronous and keep no state.
 */
#include "app/llm/llm_stream.hpp"

#include <utility>

#include "app/llm/direct_llm.hpp"

namespace drovelith::copilot {

namespace asio = boost::asio;

namespace {

// The Messages API requires an output limit; every request carries this one.
constexpr std::uint32_t kAnthropicMaxTokens = 8192;

providers::ToolCallPart tool_call_part(const ToolCall& call) {
  providers::ToolCallPart part;
  // The provider's item identifier is used where the call has one, else the call identifier stands
  // in for it. `call_id` takes the call identifier in both cases.
  part.id = call.item_id.value_or(call.id);
  part.call_id = call.id;
  part.name = call.function.name;
  auto parsed = json::parse(call.function.arguments);
  // Text that cannot be parsed, such as arguments cut off half way, becomes {} so that the call
  // stays in the history. Any valid JSON is passed on as it is, even when it is not an object.
  part.arguments = parsed ? std::move(*parsed) : json::Value::object();
  return part;
}

std::vector<providers::ToolDefinition> tool_definitions(const std::vector<ActionDefinition>& actions) {
  std::vector<providers::ToolDefinition> tools;
  tools.reserve(actions.size());
  for (const ActionDefinition& a : actions) tools.push_back({a.name, a.description, a.parameters});
  return tools;
}

}  // namespace

std::vector<providers::ChatMessage> map_conversation(const std::vector<Message>& messages) {
  std::vector<providers::ChatMessage> out;
  // Set by real user messages only. Tool results also go out as user turns but do not count, so an
  // assistant message followed by a tool result still gets the empty user text at the end.
  bool has_user = false;
  for (const Message& m : messages) {
    switch (m.role) {
      case MessageRole::User:
        has_user = true;
        out.push_back({providers::ChatRole::User, {providers::TextPart{m.content}}});
        break;
      case MessageRole::Assistant: {
        providers::ChatMessage a{providers::ChatRole::Assistant, {}};
        // Text goes before the tool calls of the same message, and empty text adds no part.
        if (!m.content.empty()) a.parts.emplace_back(providers::TextPart{m.content});
        if (m.tool_calls) {
          for (const ToolCall& call : *m.tool_calls) a.parts.emplace_back(tool_call_part(call));
        }
        // A message with neither text nor calls keeps its turn through one empty text part, so no
        // assistant message goes out without parts.
        if (a.parts.empty()) a.parts.emplace_back(providers::TextPart{});
        out.push_back(std::move(a));
        break;
      }
      case MessageRole::Tool:
      case MessageRole::Function:
        // A result without an identifier could not be matched to its call, so it is dropped. Where
        // there is one, it fills both identifier fields of the result part.
        if (m.tool_call_id) {
          out.push_back({providers::ChatRole::User,
                         {providers::ToolResultPart{*m.tool_call_id, *m.tool_call_id, m.content}}});
        }
        break;
      case MessageRole::System:
      // The system prompt travels apart from the messages, in `request.system`, and earlier
      // reasoning is not sent back.
      case MessageRole::Reasoning:
        break;
    }
  }
  if (!has_user) out.push_back({providers::ChatRole::User, {providers::TextPart{}}});
  return out;
}

providers::CompletionRequest build_protocol_request(const LlmClient& client,
                                                    const std::optional<std::string>& system_prompt,
                                                    const std::vector<Message>& messages,
                                                    const std::vector<ActionDefinition>& actions,
                                                    const std::optional<std::string>& reasoning_effort) {
  providers::CompletionRequest request;
  request.system = system_prompt;
  request.messages = map_conversation(messages);
  request.tools = tool_definitions(actions);
  // The branches fill in what differs by kind; system prompt, messages and tools above are the
  // same for all three.
  if (const auto* c = std::get_if<OpenAIClient>(&client)) {
    request.model = c->model;
    // Without an effort `additional_params` is left untouched, so no reasoning setting is sent. An
    // effort of "low" gives {"reasoning": {"effort": "low", "summary": "auto"}}.
    if (reasoning_effort) {
      json::Value reasoning = json::Value::object();
      reasoning["effort"] = *reasoning_effort;
      reasoning["summary"] = "auto";
      request.additional_params = json::Value::object();
      request.additional_params["reasoning"] = std::move(reasoning);
    }
  } else if (const auto* c = std::get_if<AnthropicClient>(&client)) {
    request.model = c->model;
    request.temperature = c->temperature;
    request.max_tokens = kAnthropicMaxTokens;
  } else if (const auto* c = std::get_if<GeminiClient>(&client)) {
    request.model = c->model;
    // No output limit is set for this kind, unlike the one above.
    request.temperature = c->temperature;
  }
  return request;
}

// The arguments are taken by value so that they live in the coroutine's own frame; the pointers
// and references into `client` below stay valid across each wait.
asio::awaitable<Result<LlmChunkStreamPtr, LlmError>> start_llm_stream(LlmClient client,
                                                                      std::optional<std::string> system_prompt,
                                                                      std::vector<Message> messages,
                                                                      std::vector<ActionDefinition> actions,
                                                                      std::optional<std::string> reasoning_effort,
                                                                      BreadcrumbSink breadcrumbs) {
  // The `reasoning_effort` argument is not passed on here, because this kind's configuration
  // carries its own.
  if (auto* direct = std::get_if<DirectClient>(&client)) {
    auto started =
        co_await start_compatible_stream(direct->config, system_prompt, messages, actions, std::move(breadcrumbs));
    co_return started;
  }
  providers::CompletionRequest request =
      build_protocol_request(client, system_prompt, messages, actions, reasoning_effort);
  if (auto* c = std::get_if<OpenAIClient>(&client)) {
    // Nothing is awaited on this path, so the result is always a stream and a refused request
    // shows up only when that stream is read.
    platform::HttpRequest http_request = providers::responses_http_request(c->client, request);
    auto source = providers::lazy_protocol_stream(c->client.http_client, std::move(http_request),
                                                  providers::make_responses_decoder(), c->client.api_key);
    co_return adapt_responses_stream(std::move(source));
  }
  // Just two kinds are left at this point, so one flag is enough to choose the request, decoder
  // and adapter. A new kind in LlmClient would need its own branch before this line, else
  // `std::get` would throw.
  const bool anthropic = std::holds_alternative<AnthropicClient>(client);
  const ProtocolClient& pc =
      anthropic ? std::get<AnthropicClient>(client).client : std::get<GeminiClient>(client).client;
  platform::HttpRequest http_request =
      anthropic ? providers::anthropic_http_request(pc, std::get<AnthropicClient>(client).api_version, request)
                : providers::gemini_http_request(pc, request);
  std::unique_ptr<providers::EventDecoder> decoder =
      anthropic ? providers::make_anthropic_decoder() : providers::make_gemini_decoder();
  // The handle and the key are copied out of `client` and then moved into the call, so the opened
  // stream does not depend on this frame.
  platform::HttpClient http = pc.http_client;
  std::string secret = pc.api_key;
  auto opened = co_await providers::open_protocol_stream(std::move(http), std::move(http_request),
                                                         std::move(decoder), std::move(secret));
  if (!opened) {
    provider_item::Failure failure = std::move(opened).error();
    LlmError error = LlmError::completion(std::move(failure.text));
    // The HTTP details are attached only when the failure has them; otherwise the error carries
    // just the text.
    if (failure.http) error = std::move(error).with_http_failure(std::move(*failure.http));
    co_return Err{std::move(error)};
  }
  if (anthropic) co_return adapt_anthropic_stream(std::move(*opened));
  co_return adapt_gemini_stream(std::move(*opened));
}

}  // namespace drovelith::copilot
