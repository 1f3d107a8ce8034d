#pragma once
// Token usage as each protocol reports it, read into the one `chunk::Usage` shape.
//
//  - chat completions (the final chunk, asked for with `stream_options.include_usage`):
//    `prompt_tokens`, `completion_tokens`, `prompt_tokens_details.cached_tokens` (or the
//    `prompt_cache_hit_tokens` some providers send), `completion_tokens_details.reasoning_tokens`;
//  - Responses (`response.completed`): `input_tokens`, `output_tokens`,
//    `input_tokens_details.cached_tokens`, `output_tokens_details.reasoning_tokens`;
//  - Anthropic Messages (`message_start` merged with `message_delta`): the prompt is
//    `input_tokens` + `cache_creation_input_tokens` + `cache_read_input_tokens` (the first
//    counts only what follows the last cache break), cached is `cache_read_input_tokens`;
//  - Gemini (`usageMetadata`): `promptTokenCount`, the answer is `candidatesTokenCount` +
//    `thoughtsTokenCount` (thoughts are not among the candidates' tokens), cached is
//    `cachedContentTokenCount`, reasoning `thoughtsTokenCount`.
// Each gives nothing when `usage` is not an object or holds neither count; a count that is not a
// non-negative integer is taken as absent.
//
// Thread-safety: pure functions.

#include <optional>

#include "app/llm/llm.hpp"
#include "drovelith/support/json_reader.hpp"

namespace drovelith::copilot {

std::optional<chunk::Usage> chat_completions_usage(const json::Value& usage);
std::optional<chunk::Usage> responses_usage(const json::Value& usage);
std::optional<chunk::Usage> anthropic_usage(const json::Value& usage);
std::optional<chunk::Usage> gemini_usage(const json::Value& usage);

// The fields of the AG-UI "usage" event's value: {"inputTokens", "outputTokens",
// "cachedTokens"?, "reasoningTokens"?}, the details only when present.
json::Value usage_json(const chunk::Usage& usage);

}  // namespace drovelith::copilot
