#pragma once
// start_llm_stream: one streaming completion of a conversation on the client of one model. The
// three protocol kinds map the conversation, the system prompt and the actions into the
// protocol library's request and wrap its stream in the kind's adapter; the `Direct` kind hands
// the call to the chat-completions client.
//
// The conversation is sent in its own order. Where it holds no user message at all, an empty
// user text is sent last, so that the provider always has a user turn.
//
// Thread-safety: no shared state; the call copies its arguments, so the returned stream borrows
// nothing. Callable from any thread of the runtime.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "app/llm/direct_llm.hpp"
#include "app/llm/llm.hpp"
#include "app/llm/llm_client.hpp"
#include "app/llm/providers/protocol.hpp"
#include "app/agui/types.hpp"
#include "drovelith/support/result.hpp"

namespace drovelith::copilot {

// The conversation in the protocol library's message model: user texts, assistant texts and
// tool calls, tool results as user turns; system and reasoning messages and tool messages
// without `toolCallId` are left out. Tool-call arguments that are not JSON become {}.
std::vector<providers::ChatMessage> map_conversation(const std::vector<Message>& messages);

// The protocol request of a library kind: temperature and token limit by kind, the reasoning
// effort ({"reasoning": {"effort", "summary": "auto"}}) for `OpenAI` only.
// REQUIRES: `client` is not the `Direct` kind.
providers::CompletionRequest build_protocol_request(const LlmClient& client,
                                                    const std::optional<std::string>& system_prompt,
                                                    const std::vector<Message>& messages,
                                                    const std::vector<ActionDefinition>& actions,
                                                    const std::optional<std::string>& reasoning_effort);

// Starts the call. `OpenAI` sends its request when the stream is first polled, so its HTTP
// failures arrive as error items; `Anthropic` and `Gemini` send it here and fail with
// `Completion` ("LLM completion failed: " + the text) when it cannot be sent or is refused;
// `Direct` gives what the chat-completions client gives. `reasoning_effort` is used by `OpenAI`
// only; `breadcrumbs` receives the chat-completions client's breadcrumbs (the protocol kinds
// leave none).
boost::asio::awaitable<Result<LlmChunkStreamPtr, LlmError>> start_llm_stream(
    LlmClient client, std::optional<std::string> system_prompt, std::vector<Message> messages,
    std::vector<ActionDefinition> actions, std::optional<std::string> reasoning_effort,
    BreadcrumbSink breadcrumbs = {});

}  // namespace drovelith::copilot
