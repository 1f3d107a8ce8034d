/*
 * Turns a failed model run into the message and code the user gets. Each language has one table of
 * texts, picked by words() and completed by fill(). llm_run_failure tries the most specific source
 * first: an HTTP failure, then an error the provider sent in its stream, then the error's own kind
 * with a prefix for the stage. HTTP bodies go through provider_error_message, which gives nothing
 * when the body has no readable message, so the caller can fall back to the raw text. Nothing here
 * keeps state between calls.
 */
#include "app/copilot/run_failure.hpp"

#include <utility>

#include "drovelith/support/json_reader.hpp"
#include "platform/http_client.hpp"

namespace drovelith::copilot {

namespace {

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// A blank text ends at the npos check, so past it find_last_not_of must find a character and the
// length can't wrap. " ab\n" gives "ab".
std::string trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(kSpace) - first + 1));
}

// The texts of one language; {} marks where the detail goes.
struct Words {
  std::string_view unknown_error;
  std::string_view provider_error;  // an error inside the stream
  std::string_view init_prefix;
  std::string_view request_prefix;
  std::string_view unknown_provider;
  std::string_view missing_api_key;
  std::string_view missing_base_url;
  std::string_view client_init;
  std::string_view completion;
  std::string_view stream;
  // Its {} takes a span already filled from `milliseconds` or `seconds`, not a bare number.
  std::string_view silent;
  std::string_view milliseconds;
  std::string_view seconds;
};

// The initializers are positional: a field added to or moved in Words needs the same change at the
// same place in each table, or texts shift to the wrong error.
constexpr Words kSimplified{
    "未知错误",
    "模型服务返回错误：{}",
    "无法初始化模型：",
    "模型请求失败：",
    "未知的模型服务商：{}",
    "服务商 {} 需要 API 密钥",
    "自定义服务商需要填写 Base URL",
    "模型客户端初始化失败：{}",
    "模型调用失败：{}",
    "流式传输出错：{}",
    "模型服务 {}内没有任何响应，已停止本次请求。",
    "{} 毫秒",
    "{} 秒",
};

constexpr Words kTraditional{
    "未知錯誤",
    "模型服務回傳錯誤：{}",
    "無法初始化模型：",
    "模型請求失敗：",
    "未知的模型服務商：{}",
    "服務商 {} 需要 API 金鑰",
    "自訂服務商需要填寫 Base URL",
    "模型用戶端初始化失敗：{}",
    "模型呼叫失敗：{}",
    "串流傳輸出錯：{}",
    "模型服務 {}內沒有任何回應，已停止本次請求。",
    "{} 毫秒",
    "{} 秒",
};

// English keeps the run's own texts (LlmError::display and its stage prefixes).
constexpr Words kEnglish{
    "Unknown error",
    "The model provider reported an error: {}",
    "Failed to initialize LLM: ",
    "LLM request failed: ",
    "",
    "",
    "",
    "",
    "",
    "",
    "The model provider sent nothing for {}; the request was stopped.",
    "{} ms",
    "{} s",
};

const Words& words(UiLanguage language) {
  switch (language) {
    case UiLanguage::SimplifiedChinese:
      return kSimplified;
    case UiLanguage::TraditionalChinese:
      return kTraditional;
    case UiLanguage::English:
      break;
  }
  return kEnglish;
}

// Replaces the first {} once and doesn't scan the result again, so a {} inside provider text stays
// as it is. A pattern without {} comes back unchanged and the detail is dropped.
std::string fill(std::string_view pattern, std::string_view detail) {
  std::string out(pattern);
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, detail);
  return out;
}

// Called for the Chinese languages only; for English, llm_run_failure uses LlmError::display()
// instead.
std::string kind_text(const LlmError& error, const Words& w) {
  switch (error.kind()) {
    case LlmErrorKind::UnknownProvider:
      return fill(w.unknown_provider, error.payload());
    case LlmErrorKind::MissingApiKey:
      return fill(w.missing_api_key, error.payload());
    case LlmErrorKind::MissingBaseUrl:
      return std::string(w.missing_base_url);
    case LlmErrorKind::ClientInit:
      return fill(w.client_init, error.payload());
    case LlmErrorKind::Completion:
      return fill(w.completion, error.payload());
    case LlmErrorKind::Stream:
      return fill(w.stream, error.payload());
  }
  return error.payload();
}

// A member that is absent, not a string or blank counts as no message, so the caller can go on to
// its next source.
std::optional<std::string> message_text(const json::Value& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::string text = trimmed(it->get<std::string>());
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

UiLanguage resolve_ui_language(std::string_view appearance_language, std::string_view system_language) {
  if (!appearance_language.empty() && appearance_language != "system") {
    if (appearance_language == "zh-CN") return UiLanguage::SimplifiedChinese;
    if (appearance_language == "zh-TW") return UiLanguage::TraditionalChinese;
    // An explicit setting doesn't fall through to the system language: "fr" gives English even on
    // a Chinese system.
    return UiLanguage::English;
  }
  if (system_language == "zh" || starts_with(system_language, "zh-CN")) return UiLanguage::SimplifiedChinese;
  if (system_language.size() >= 3 && starts_with(system_language, "zh")) return UiLanguage::TraditionalChinese;
  return UiLanguage::English;
}

std::optional<std::string> provider_error_message(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed.ok()) return std::nullopt;
  // Points into `parsed`, which has to stay alive while it is used; the texts returned are copies.
  const json::Value* value = &*parsed;
  if (value->is_array()) {
    if (value->empty()) return std::nullopt;
    value = &(*value)[0];
  }
  if (!value->is_object()) return std::nullopt;
  // An "error" without a usable text falls through to the top level:
  // {"error":{"code":5},"message":"busy"} gives "busy".
  if (auto error = value->find("error"); error != value->end()) {
    if (error->is_object()) {
      if (auto message = message_text(*error, "message")) return message;
    } else if (error->is_string()) {
      if (std::string text = trimmed(error->get<std::string>()); !text.empty()) return text;
    }
  }
  return message_text(*value, "message");
}

std::string readable_http_failure(const ProviderHttpFailure& failure, UiLanguage language) {
  std::string status = std::to_string(failure.status);
  if (auto reason = platform::standard_reason_phrase(failure.status)) status += " " + std::string(*reason);
  std::string detail;
  if (auto message = provider_error_message(failure.body)) {
    detail = std::move(*message);
  } else {
    detail = trimmed(failure.body);
  }
  // A body that literally says "Unknown error" is treated like an empty one, so the phrase appears
  // in the user's language.
  if (detail.empty() || detail == "Unknown error") detail = words(language).unknown_error;
  return status + ": " + detail;
}

RunFailure llm_run_failure(const LlmError& error, LlmStage stage, UiLanguage language) {
  const Words& w = words(language);
  // The HTTP failure comes first and ignores the stage, so a status of 429 gives
  // "provider_http_429" wherever it arose.
  if (const auto& http = error.http_failure()) {
    return {readable_http_failure(*http, language), "provider_http_" + std::to_string(http->status)};
  }
  if (const auto& message = error.provider_message()) return {fill(w.provider_error, *message), "provider_error"};
  const std::string text = language == UiLanguage::English ? error.display() : kind_text(error, w);
  switch (stage) {
    case LlmStage::ClientInit:
      return {std::string(w.init_prefix) + text, "llm_init_failed"};
    case LlmStage::Request:
      return {std::string(w.request_prefix) + text, "llm_request_failed"};
    case LlmStage::Stream:
      break;
  }
  return {text, "stream_error"};
}

RunFailure cancelled_run_failure() { return {"Generation cancelled by user", "cancelled"}; }

RunFailure silent_provider_failure(std::chrono::milliseconds limit, UiLanguage language) {
  const Words& w = words(language);
  const auto ms = limit.count();
  // Only whole seconds are shown as seconds: in English 30000 gives "30 s" and 1500 gives "1500
  // ms".
  const std::string span = ms % 1000 == 0 ? fill(w.seconds, std::to_string(ms / 1000)) : fill(w.milliseconds, std::to_string(ms));
  return {fill(w.silent, span), "provider_silent"};
}

}  // namespace drovelith::copilot
