/*
 * Normalises the provider name, lets the local servers through before the key check, then either
 * takes a preset's fixed address or goes to the custom branch. All paths end in one of four small
 * builders, one for each client kind. The three protocol builders first go through a shared key
 * check and can fail, while the chat-completions builder cannot. Custom addresses are cleaned up
 * by the suffix helpers before a client is built. No state is kept between calls.
 */
#include "app/llm/llm_factory.hpp"

#include <algorithm>
#include <utility>

namespace drovelith::copilot {

namespace {

// The provider text as compared with the preset names. Unicode lower-casing maps exactly one
// non-ASCII character onto ASCII, KELVIN SIGN (U+212A) onto "k"; every other non-ASCII character
// lower-cases to non-ASCII text, which no preset name holds, so it is kept as it is.
std::string provider_key(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (text.substr(i, 3) == "\xE2\x84\xAA") {
      // The sign takes three bytes in UTF-8. This step writes one "k" for them, the extra two are
      // skipped below and the loop's own increment passes the third. Near the end of the text
      // `substr` just gives a shorter piece, which cannot match.
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Changes ASCII letters only, byte for byte, so the result has the length of the input.
// strip_endpoint_suffix relies on that when it matches on the lowered copy but cuts the original.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test must come first: with a longer suffix the unsigned subtraction would wrap round
  // and `substr` would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A protocol client, refused when its key cannot travel in the header it goes in.
Result<ProtocolClient, LlmError> protocol_client(std::string base_url, const std::string& api_key,
                                                 std::string_view header_prefix) {
  // The prefix takes part in the check only; the client stores the bare key.
  if (!platform::is_valid_header_value(std::string(header_prefix) + api_key)) {
    return Err{LlmError::client_init("the API key cannot be sent as an HTTP header value")};
  }
  return ProtocolClient{std::move(base_url), api_key, platform::HttpClient()};
}

// OpenAIClient has no temperature field, so the model's temperature is not carried over for this
// kind.
Result<LlmClient, LlmError> openai_client(std::string base_url, const LLMModelConfig& model) {
  auto client = protocol_client(std::move(base_url), model.api_key, "Bearer ");
  if (!client) return Err{client.error()};
  return LlmClient(OpenAIClient{std::move(*client), model.model});
}

// Serves both "anthropic" and "minimax", which differ here only in address and label.
// `api_version` is not set, so it keeps the default of the struct.
Result<LlmClient, LlmError> anthropic_client(std::string base_url, std::string label, const LLMModelConfig& model) {
  auto client = protocol_client(std::move(base_url), model.api_key, "");
  if (!client) return Err{client.error()};
  AnthropicClient c;
  c.client = std::move(*client);
  c.model = model.model;
  c.provider_label = std::move(label);
  c.temperature = model.temperature;
  return LlmClient(std::move(c));
}

Result<LlmClient, LlmError> gemini_client(const LLMModelConfig& model) {
  auto client = protocol_client(std::string(kGeminiBaseUrl), model.api_key, "");
  if (!client) return Err{client.error()};
  GeminiClient c;
  c.client = std::move(*client);
  c.model = model.model;
  c.provider_label = "gemini";
  c.temperature = model.temperature;
  return LlmClient(std::move(c));
}

// Makes no header check on the key, which is why it returns a plain client and no Result. The
// label is set afterwards because build_compatible_config leaves it empty.
LlmClient direct_client(std::string_view base_url, std::string label, const LLMModelConfig& model,
                        std::optional<std::string> reasoning_effort) {
  DirectClientConfig config = build_compatible_config(std::string(base_url), model.api_key, model.model,
                                                      model.temperature, std::move(reasoning_effort));
  config.provider_label = std::move(label);
  return LlmClient(DirectClient{std::move(config)});
}

}  // namespace

std::string strip_endpoint_suffix(std::string_view base, const std::vector<std::string_view>& suffixes) {
  std::string trimmed = trim_trailing_slashes(base);
  const std::string lower = ascii_lower(trimmed);
  for (std::string_view suffix : suffixes) {
    if (ends_with(lower, ascii_lower(suffix))) {
      trimmed.resize(trimmed.size() - suffix.size());
      return trimmed;
    }
  }
  return trimmed;
}

DirectClientConfig build_compatible_config(std::string base_url, std::string api_key, std::string model,
                                           float temperature, std::optional<std::string> reasoning_effort) {
  DirectClientConfig config;
  config.base_url = std::move(base_url);
  config.api_key = std::move(api_key);
  config.model = std::move(model);
  if (reasoning_effort && !reasoning_effort->empty()) config.reasoning_effort = std::move(reasoning_effort);
  config.temperature = temperature;
  return config;
}

Result<LlmClient, LlmError> build_custom_client(const LLMModelConfig& model) {
  if (!model.base_url) return Err{LlmError::missing_base_url()};
  // Protocol names are compared exactly, and a missing one counts as "openai". Only
  // "openai-responses" builds a protocol client; the other values, unknown ones included, end in
  // the chat-completions client and differ just in how the address is prepared.
  const std::string protocol = model.api_protocol.value_or("openai");
  if (protocol == "openai-responses") return openai_client(trim_trailing_slashes(*model.base_url), model);
  std::string base;
  if (protocol == "anthropic" || protocol == "gemini") {
    base = strip_endpoint_suffix(*model.base_url,
                                 protocol == "anthropic" ? ANTHROPIC_ENDPOINT_SUFFIXES : GEMINI_ENDPOINT_SUFFIXES);
    if (!ends_with(base, "/v1")) base = trim_trailing_slashes(base) + "/v1";
  } else {
    base = trim_trailing_slashes(*model.base_url);
  }
  return direct_client(base, "custom", model, model.reasoning_effort);
}

bool is_local_provider(std::string_view provider) {
  // Normalises the name itself, so it accepts the user's spelling as well as a key made earlier.
  const std::string key = provider_key(provider);
  return key == "ollama" || key == "lmstudio";
}

std::string local_base_url(const LLMModelConfig& model) {
  if (model.base_url && !trim_trailing_slashes(*model.base_url).empty()) return trim_trailing_slashes(*model.base_url);
  return std::string(provider_key(model.provider) == "ollama" ? kOllamaBaseUrl : kLMStudioBaseUrl);
}

Result<LlmClient, LlmError> create_llm_client(const LLMModelConfig& model) {
  const std::string provider = provider_key(model.provider);
  // Must come before the key check, since local servers work without a key. The normalised name
  // becomes the label, so "Ollama" is labelled "ollama".
  if (is_local_provider(provider)) return direct_client(local_base_url(model), provider, model, std::nullopt);
  // Errors carry the name as the user wrote it, not the normalised key. Passing this line also
  // meets the precondition of build_custom_client.
  if (model.api_key.empty()) return Err{LlmError::missing_api_key(model.provider)};
  if (provider == "qwen") return direct_client(kQwenBaseUrl, "qwen", model, std::nullopt);
  if (provider == "kimi") return direct_client(kKimiBaseUrl, "kimi", model, std::nullopt);
  if (provider == "zhipu") return direct_client(kZhipuBaseUrl, "zhipu", model, std::nullopt);
  if (provider == "deepseek") return direct_client(kDeepSeekBaseUrl, "deepseek", model, std::nullopt);
  if (provider == "openai") return openai_client(std::string(kOpenAIBaseUrl), model);
  if (provider == "gemini") return gemini_client(model);
  if (provider == "anthropic") return anthropic_client(std::string(kAnthropicBaseUrl), "anthropic", model);
  if (provider == "minimax") return anthropic_client(std::string(kMiniMaxBaseUrl), "minimax", model);
  if (provider == "custom") return build_custom_client(model);
  return Err{LlmError::unknown_provider(model.provider)};
}

}  // namespace drovelith::copilot
