#pragma once
// The model and settings commands of the pages, as plain functions: each takes the page's
// arguments, already read into their records by the dispatcher, and the shared `LLMConfigManager`,
// and gives the JSON result or the error text for the page. The failures are the display texts of
// `ConfigError`.
//
// Thread-safety: as `LLMConfigManager`; any number of commands may run at once.

#include <atomic>
#include <optional>
#include <string>

#include "app/core/command_result.hpp"
#include "app/settings/config_manager.hpp"
#include "drovelith/support/json_reader.hpp"
#include "drovelith/support/result.hpp"

namespace drovelith::copilot {

using app::CommandResult;

// ---- models

// Models reach the pages without their keys: `LLMModelConfig` form with `apiKey` replaced by
// `hasApiKey` and `apiKeyLastFour` (empty for a short key or one this run cannot read). A page
// sends `apiKey` only for a key the user typed; without it the model keeps its key.

// The refusal of a model whose `contextWindow` is not a whole count of tokens from 1 to 2^32-1.
inline constexpr std::string_view kContextWindowInvalid = "上下文窗口必须是正整数";

// A `model` argument as a page sends it: the record, and whether its `apiKey` was left out (or
// null), in which case the model keeps the key it has. A `contextWindow` that is no count of
// tokens (0, negative, a fraction, over 32 bits, not a number) is left out of the record and
// noted, so that the model commands refuse it with kContextWindowInvalid rather than with a
// reader's text.
struct PageModel {
  LLMModelConfig model;
  bool key_left_out = false;
  bool context_window_invalid = false;
};
// The reader's failure text for a `model` argument as the pages send it, or nothing.
std::optional<std::string> check_page_model(const json::Value& model);
// The argument read; REQUIRES: check_page_model found nothing wrong with it.
PageModel read_page_model(const json::Value& model);

// [] or the array of all models in list order.
CommandResult get_llm_models(LLMConfigManager& state);
// The model as stored (with its id and default flag); a model without a key takes the key of the
// model `api_key_from` (the page's `apiKeyFrom`) when given.
CommandResult add_llm_model(PageModel model, const std::optional<std::string>& api_key_from,
                            LLMConfigManager& state);
// The model as stored; "模型未找到: " + id when no model has its id.
CommandResult update_llm_model(const PageModel& model, LLMConfigManager& state);
// True when a model was removed, false when none had that id.
CommandResult delete_llm_model(const std::string& id, LLMConfigManager& state);
// True; "模型未找到: " + id when no model has that id.
CommandResult set_default_llm_model(const std::string& id, LLMConfigManager& state);
// The default model, or null for an empty list.
CommandResult get_current_llm(LLMConfigManager& state);
// {state: "ok" | "wrongKey" | "keyUnusable", detail}: whether the stored keys can be read.
CommandResult get_key_status(LLMConfigManager& state);

// ---- settings

// The agent section; its defaults when settings.json cannot be read.
CommandResult get_agent_settings(LLMConfigManager& state);
// {settings}: stores the agent section but its chat mode and always-allow rules, which keep
// their stored values; gives the section as stored.
CommandResult update_agent_settings(const AgentSettings& settings, LLMConfigManager& state);
// {mode}: one of kChatModeNames; gives the agent section as stored.
CommandResult set_chat_mode(const std::string& mode, LLMConfigManager& state);
// Adds `tool` to the always-allow rules (once); gives the agent section as stored.
Result<AgentSettings, ConfigError> add_always_allow_rule(const std::string& tool, LLMConfigManager& state);
// {toolName}: removes the always-allow rule of that tool (none: nothing changes); gives the agent
// section as stored.
CommandResult revoke_tool_rule(const std::string& tool, LLMConfigManager& state);
// The appearance section; its defaults when settings.json cannot be read.
CommandResult get_appearance_config(LLMConfigManager& state);
// {config}: stores the appearance section (fontSize by the font-size rule); gives it as stored.
CommandResult update_appearance_config(const AppearanceSettings& config, LLMConfigManager& state);
// true while the first-run wizard has not been finished or skipped.
CommandResult is_first_run(LLMConfigManager& state);
// Marks the first run done; null.
CommandResult complete_first_run(LLMConfigManager& state);
// Clears the first-run mark, so that the wizard shows at the next start; null.
CommandResult reset_first_run(LLMConfigManager& state);
// The analytics consent.
CommandResult get_analytics_enabled(LLMConfigManager& state);
// {enabled}: stores the consent and, once it is saved, sets `analytics_switch` (the process-wide
// breadcrumb switch) to it; null. A failure leaves the switch as it was.
CommandResult set_analytics_enabled(bool enabled, LLMConfigManager& state, std::atomic<bool>& analytics_switch);

}  // namespace drovelith::copilot
