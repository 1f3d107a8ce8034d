#include "app/llm/usage.hpp"

#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace drovelith::copilot {

namespace {

// The count at `path` inside `v`, when every step is an object member and the last is an
// unsigned integer.
std::optional<std::uint64_t> count_at(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* at = &v;
  for (std::string_view key : path) {
    if (!at->is_object()) return std::nullopt;
    auto it = at->find(key);
    if (it == at->end()) return std::nullopt;
    at = &*it;
  }
  if (at->is_number_unsigned()) return at->get<std::uint64_t>();
  if (at->is_number_integer() && at->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(at->get<std::int64_t>());
  return std::nullopt;
}

std::optional<chunk::Usage> from_counts(std::optional<std::uint64_t> input, std::optional<std::uint64_t> output,
                                        std::optional<std::uint64_t> cached, std::optional<std::uint64_t> reasoning) {
  if (!input && !output) return std::nullopt;
  return chunk::Usage{input.value_or(0), output.value_or(0), cached, reasoning};
}

}  // namespace

std::optional<chunk::Usage> chat_completions_usage(const json::Value& usage) {
  auto cached = count_at(usage, {"prompt_tokens_details", "cached_tokens"});
  if (!cached) cached = count_at(usage, {"prompt_cache_hit_tokens"});
  return from_counts(count_at(usage, {"prompt_tokens"}), count_at(usage, {"completion_tokens"}), cached,
                     count_at(usage, {"completion_tokens_details", "reasoning_tokens"}));
}

std::optional<chunk::Usage> responses_usage(const json::Value& usage) {
  return from_counts(count_at(usage, {"input_tokens"}), count_at(usage, {"output_tokens"}),
                     count_at(usage, {"input_tokens_details", "cached_tokens"}),
                     count_at(usage, {"output_tokens_details", "reasoning_tokens"}));
}

std::optional<chunk::Usage> anthropic_usage(const json::Value& usage) {
  auto input = count_at(usage, {"input_tokens"});
  const auto created = count_at(usage, {"cache_creation_input_tokens"});
  const auto read = count_at(usage, {"cache_read_input_tokens"});
  if (input) *input += created.value_or(0) + read.value_or(0);
  return from_counts(input, count_at(usage, {"output_tokens"}), read, std::nullopt);
}

std::optional<chunk::Usage> gemini_usage(const json::Value& usage) {
  const auto thoughts = count_at(usage, {"thoughtsTokenCount"});
  auto output = count_at(usage, {"candidatesTokenCount"});
  if (output || thoughts) output = output.value_or(0) + thoughts.value_or(0);
  return from_counts(count_at(usage, {"promptTokenCount"}), output, count_at(usage, {"cachedContentTokenCount"}),
                     thoughts);
}

json::Value usage_json(const chunk::Usage& usage) {
  json::Value v = json::Value::object();
  v["inputTokens"] = usage.input_tokens;
  v["outputTokens"] = usage.output_tokens;
  if (usage.cached_tokens) v["cachedTokens"] = *usage.cached_tokens;
  if (usage.reasoning_tokens) v["reasoningTokens"] = *usage.reasoning_tokens;
  return v;
}

}  // namespace drovelith::copilot
