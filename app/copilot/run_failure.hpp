#pragma once
// The words a failed run shows the user: the message and the machine-readable `code` of its
// RUN_ERROR event, in the user-interface language.
//
// A provider's HTTP error is shown as its status and the provider's own message, read from the
// error bodies of OpenAI-compatible, Anthropic and Gemini services, e.g. "401 Unauthorized:
// Incorrect API key provided"; the raw body only when no message can be read from it. The raw
// body itself stays in the log and the reports, which use LlmError::display().
//
// Codes: "cancelled", "provider_silent", "provider_http_<status>", "provider_error" (an error
// the provider sent inside its stream), "llm_init_failed", "llm_request_failed", "stream_error",
// "max_iterations", "empty_response".
//
// Thread-safety: pure functions.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "app/llm/llm.hpp"

namespace drovelith::copilot {

enum class UiLanguage { English, SimplifiedChinese, TraditionalChinese };

// The interface language: the settings' appearance language when it is a tag other than ""
// and "system" (exactly "zh-CN" or "zh-TW" for Chinese, anything else English), else the
// system's preferred language name ("zh" or "zh-CN..." Simplified, other "zh..." of three or
// more characters Traditional, anything else English).
UiLanguage resolve_ui_language(std::string_view appearance_language, std::string_view system_language);

struct RunFailure {
  std::string message;
  std::string code;
  bool operator==(const RunFailure&) const = default;
};

// Where in an iteration the model layer failed.
enum class LlmStage {
  ClientInit,  // making the client
  Request,     // sending the request, up to the answer's head
  Stream,      // an item of the answer stream
};

// The provider's own message in an error body, when one can be read: "error" → "message", an
// "error" that is a text, or a top-level "message"; a JSON array is read by its first element.
std::optional<std::string> provider_error_message(std::string_view body);

// "<status> <reason>: <provider message>", or the raw body in place of the message.
std::string readable_http_failure(const ProviderHttpFailure& failure, UiLanguage language);

RunFailure llm_run_failure(const LlmError& error, LlmStage stage, UiLanguage language);

// "Generation cancelled by user", in every language: the page words it by its code.
RunFailure cancelled_run_failure();

// The provider sent nothing for `limit`.
RunFailure silent_provider_failure(std::chrono::milliseconds limit, UiLanguage language);

}  // namespace drovelith::copilot
