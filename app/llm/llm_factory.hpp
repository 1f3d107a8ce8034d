#pragma once
// create_llm_client: turns one configured model into the client of its kind. The provider name
// (lower-cased) picks the kind and the base address; the provider "custom" takes the user's base
// address and picks the kind by its protocol setting. The factory does no I/O: it checks the
// configuration and builds the client values.
//
// Preset hosts are the providers' public API hosts, the mainland-China host where a provider
// has two. A preset ignores the model's `baseUrl`, `apiProtocol` and `reasoningEffort`.
//
// Local model servers ("ollama", "lmstudio") speak chat completions at the user's `baseUrl`, else
// at their usual loopback address, and need no API key (one given is sent): people pick them so
// that their project stays on their machine.
//
// Thread-safety: pure functions of their arguments; callable from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/llm/llm.hpp"
#include "app/llm/llm_client.hpp"
#include "app/settings/model_config.hpp"
#include "drovelith/support/result.hpp"

namespace drovelith::copilot {

// Default base addresses of the presets.
inline constexpr std::string_view kQwenBaseUrl = "https://dashscope.aliyuncs.com/compatible-mode/v1";
inline constexpr std::string_view kKimiBaseUrl = "https://api.moonshot.cn/v1";
inline constexpr std::string_view kZhipuBaseUrl = "https://open.bigmodel.cn/api/paas/v4";
inline constexpr std::string_view kDeepSeekBaseUrl = "https://api.deepseek.com";
inline constexpr std::string_view kOpenAIBaseUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kGeminiBaseUrl = "https://generativelanguage.googleapis.com";
inline constexpr std::string_view kAnthropicBaseUrl = "https://api.anthropic.com";
inline constexpr std::string_view kMiniMaxBaseUrl = "https://api.minimaxi.com/anthropic";
inline constexpr std::string_view kOllamaBaseUrl = "http://127.0.0.1:11434/v1";
inline constexpr std::string_view kLMStudioBaseUrl = "http://127.0.0.1:1234/v1";

// Whether `provider` (as configured) is a local model server, whose key is optional.
bool is_local_provider(std::string_view provider);

// The base address of a local server's model: its `baseUrl` without trailing "/", else the
// server's usual one. REQUIRES: is_local_provider(model.provider).
std::string local_base_url(const LLMModelConfig& model);

// Endpoint suffixes that users paste after a custom base address, searched in this order.
inline const std::vector<std::string_view> ANTHROPIC_ENDPOINT_SUFFIXES = {"/v1/messages", "/v1/chat/completions",
                                                                          "/chat/completions"};
inline const std::vector<std::string_view> GEMINI_ENDPOINT_SUFFIXES = {"/v1beta", "/v1/chat/completions",
                                                                       "/chat/completions"};

// The client of `model`. Errors: MissingApiKey (empty key, checked first except for the local
// servers), UnknownProvider,
// MissingBaseUrl (custom without `baseUrl`), ClientInit (a key that cannot be sent as a header
// by a protocol client). Both provider texts are given as the user wrote them.
Result<LlmClient, LlmError> create_llm_client(const LLMModelConfig& model);

// The "custom" branch of create_llm_client. REQUIRES: !model.api_key.empty().
Result<LlmClient, LlmError> build_custom_client(const LLMModelConfig& model);

// `base` without its trailing "/" and without the first entry of `suffixes` (compared
// case-insensitively) that it ends with; "/" characters left before a removed suffix stay.
std::string strip_endpoint_suffix(std::string_view base, const std::vector<std::string_view>& suffixes);

// A chat-completions configuration with a new HTTP client of default settings (no time limit)
// and no provider label; an empty reasoning effort is stored as absent.
DirectClientConfig build_compatible_config(std::string base_url, std::string api_key, std::string model,
                                           float temperature, std::optional<std::string> reasoning_effort);

}  // namespace drovelith::copilot
