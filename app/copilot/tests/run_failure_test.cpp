// The words of a failed run: the interface language, and the texts and codes of every kind of
// model-layer failure in each language.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/copilot/run_failure.hpp"

namespace drovelith::copilot {
namespace {

using namespace std::chrono_literals;

// Every row passes the setting first and the system's tag second. A concrete setting wins, so
// "zh-TW" over a "zh-CN" system gives Traditional Chinese. "system" and an empty setting both fall
// through to the system's tag, where "zh" reads as Simplified and "zh-HK" as Traditional. A tag
// outside English and Chinese, such as "de-DE", or no tag, ends at English.
TEST(RunFailure, TheInterfaceLanguageIsTheSettingsElseTheSystems) {
  struct Case {
    std::string setting, system;
    UiLanguage expected;
  };
  const std::vector<Case> cases = {
      {"zh-CN", "en-US", UiLanguage::SimplifiedChinese}, {"zh-TW", "zh-CN", UiLanguage::TraditionalChinese},
      {"en", "zh-CN", UiLanguage::English},              {"system", "zh-CN", UiLanguage::SimplifiedChinese},
      {"", "zh", UiLanguage::SimplifiedChinese},         {"system", "zh-HK", UiLanguage::TraditionalChinese},
      {"system", "de-DE", UiLanguage::English},          {"system", "", UiLanguage::English},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_ui_language(c.setting, c.system), c.expected) << c.setting << c.system;
}

// The stage a failure happened at picks the leading words and the code, as in llm_init_failed or
// stream_error. An attached HTTP failure or provider message takes precedence over the stage: the
// rows with one get provider_http_599, provider_http_500 or provider_error. Text that came from
// the provider or the transport is carried over untranslated.
TEST(RunFailure, ModelFailuresReadInEachLanguageWithTheirCodes) {
  struct Case {
    LlmError error;
    LlmStage stage;
    UiLanguage language;
    RunFailure expected;
  };
  const auto en = UiLanguage::English;
  const auto cn = UiLanguage::SimplifiedChinese;
  const auto tw = UiLanguage::TraditionalChinese;
  // The 599 row has no standard reason phrase, so the status stands bare and " busy\n" is trimmed:
  // "599: busy". In the 500 row error.message is empty, so the top-level "message" is used
  // instead, which gives "500 Internal Server Error: overloaded".
  const std::vector<Case> cases = {
      {LlmError::missing_api_key("qwen"), LlmStage::ClientInit, en,
       {"Failed to initialize LLM: API key is required for provider: qwen", "llm_init_failed"}},
      {LlmError::missing_api_key("qwen"), LlmStage::ClientInit, cn, {"无法初始化模型：服务商 qwen 需要 API 密钥", "llm_init_failed"}},
      {LlmError::unknown_provider("x"), LlmStage::ClientInit, tw, {"無法初始化模型：未知的模型服務商：x", "llm_init_failed"}},
      {LlmError::completion("Couldn't connect to server"), LlmStage::Request, en,
       {"LLM request failed: LLM completion failed: Couldn't connect to server", "llm_request_failed"}},
      {LlmError::completion("Couldn't connect to server"), LlmStage::Request, cn,
       {"模型请求失败：模型调用失败：Couldn't connect to server", "llm_request_failed"}},
      {LlmError::stream("connection reset"), LlmStage::Stream, en, {"Streaming error: connection reset", "stream_error"}},
      {LlmError::stream("connection reset"), LlmStage::Stream, tw, {"串流傳輸出錯：connection reset", "stream_error"}},
      {LlmError::completion("API error 599 <unknown status code>: busy").with_http_failure({599, " busy\n"}),
       LlmStage::Request, en, {"599: busy", "provider_http_599"}},
      {LlmError::completion("x").with_http_failure({500, R"({"error":{"message":""},"message":"overloaded"})"}),
       LlmStage::Request, cn, {"500 Internal Server Error: overloaded", "provider_http_500"}},
      {LlmError::completion("API 错误: quota").with_provider_message("quota"), LlmStage::Stream, en,
       {"The model provider reported an error: quota", "provider_error"}},
  };
  for (const auto& c : cases) EXPECT_EQ(llm_run_failure(c.error, c.stage, c.language), c.expected) << c.error.display();
  EXPECT_EQ(cancelled_run_failure(), (RunFailure{"Generation cancelled by user", "cancelled"}));
  // Both the number and the unit word belong to the sentence of the language: "300 s" in English,
  // "300 秒" in Traditional Chinese.
  EXPECT_EQ(silent_provider_failure(300s, en).message, "The model provider sent nothing for 300 s; the request was stopped.");
  EXPECT_EQ(silent_provider_failure(300s, tw).message, "模型服務 300 秒內沒有任何回應，已停止本次請求。");
}

}  // namespace
}  // namespace drovelith::copilot
