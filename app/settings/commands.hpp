#pragma once
// The model and settings commands of the pages, as plain functions: each takes the page's
// arguments, already read into their records by the dispatcher, and the shared `LLMConfigManager`,
// and gives the JSON result or the error text for the page. The failures are the display texts of
// `ConfigError`.
//
// Thread-safety: as `LLMConfigManager`; any number of commands may run at once.

#include <atomic>
#include <string>

#include "app/core/command_result.hpp"
#include "app/settings/config_manager.hpp"
#include "drovelith/support/json_reader.hpp"
#include "drovelith/support/result.hpp"

namespace drovelith::copilot {

using app::CommandResult;

// ---- models

// [] or the array of all models (`LLMModelConfig` form, key included) in list order.
CommandResult get_llm_models(LLMConfigManager& state);
// {model}: the model as stored (with its id and default flag).
CommandResult add_llm_model(LLMModelConfig model, LLMConfigManager& state);
// {model}: the model as stored; "模型未找到: " + id when no model has its id.
CommandResult update_llm_model(LLMModelConfig model, LLMConfigManager& state);
// {id}: true when a model was removed, false when none had that id.
CommandResult delete_llm_model(const std::string& id, LLMConfigManager& state);
// {id}: true; "模型未找到: " + id when no model has that id.
CommandResult set_default_llm_model(const std::string& id, LLMConfigManager& state);
// The default model, or null for an empty list.
CommandResult get_current_llm(LLMConfigManager& state);

// ---- settings

// The agent section; its defaults when settings.json cannot be read.
CommandResult get_agent_settings(LLMConfigManager& state);
// {settings}: stores the agent section; gives it as stored.
CommandResult update_agent_settings(const AgentSettings& settings, LLMConfigManager& state);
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
