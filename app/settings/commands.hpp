#pragma once
// The model and settings commands of the pages, as plain functions: each takes the page's
// arguments as a JSON object (camelCase keys; commands without arguments ignore it) and the shared
// `LLMConfigManager`, and gives the JSON result or the error text for the page.
//
// An argument that is missing or does not read by its record rules fails before anything is read
// or written, with "invalid argument `key` of command name: " and the reader's message. Other
// failures are the display texts of `ConfigError`.
//
// Thread-safety: as `LLMConfigManager`; any number of commands may run at once.

#include <atomic>
#include <string>

#include <optional>
#include <string>

#include "app/settings/config_manager.hpp"
#include "drovelith/support/json_reader.hpp"
#include "drovelith/support/result.hpp"

namespace drovelith::copilot {

using CommandResult = Result<json::Value, std::string>;

// ---- models

// Models reach the pages without their keys: `LLMModelConfig` form with `apiKey` replaced by
// `hasApiKey` and `apiKeyLastFour` (empty for a short key or one this run cannot read). A page
// sends `apiKey` only for a key the user typed; without it the model keeps its key.

// [] or the array of all models in list order.
CommandResult get_llm_models(const json::Value& args, LLMConfigManager& state);
// {model, apiKeyFrom?}: the model as stored (with its id and default flag); a model without a key
// takes the key of the model `apiKeyFrom` when given.
CommandResult add_llm_model(const json::Value& args, LLMConfigManager& state);
// {model}: the model as stored; "模型未找到: " + id when no model has its id.
CommandResult update_llm_model(const json::Value& args, LLMConfigManager& state);
// The reader's failure text for a `model` argument as the pages send it, or nothing.
std::optional<std::string> check_page_model(const json::Value& model);
// {id}: true when a model was removed, false when none had that id.
CommandResult delete_llm_model(const json::Value& args, LLMConfigManager& state);
// {id}: true; "模型未找到: " + id when no model has that id.
CommandResult set_default_llm_model(const json::Value& args, LLMConfigManager& state);
// The default model, or null for an empty list.
CommandResult get_current_llm(const json::Value& args, LLMConfigManager& state);
// {state: "ok" | "wrongKey" | "keyUnusable", detail}: whether the stored keys can be read.
CommandResult get_key_status(const json::Value& args, LLMConfigManager& state);

// ---- settings

// The agent section; its defaults when settings.json cannot be read.
CommandResult get_agent_settings(const json::Value& args, LLMConfigManager& state);
// {settings}: stores the agent section; gives it as stored.
CommandResult update_agent_settings(const json::Value& args, LLMConfigManager& state);
// The appearance section; its defaults when settings.json cannot be read.
CommandResult get_appearance_config(const json::Value& args, LLMConfigManager& state);
// {config}: stores the appearance section (fontSize by the font-size rule); gives it as stored.
CommandResult update_appearance_config(const json::Value& args, LLMConfigManager& state);
// true while the first-run wizard has not been finished or skipped.
CommandResult is_first_run(const json::Value& args, LLMConfigManager& state);
// Marks the first run done; null.
CommandResult complete_first_run(const json::Value& args, LLMConfigManager& state);
// Clears the first-run mark, so that the wizard shows at the next start; null.
CommandResult reset_first_run(const json::Value& args, LLMConfigManager& state);
// The analytics consent.
CommandResult get_analytics_enabled(const json::Value& args, LLMConfigManager& state);
// {enabled}: stores the consent and, once it is saved, sets `analytics_switch` (the process-wide
// breadcrumb switch) to it; null. A failure leaves the switch as it was.
CommandResult set_analytics_enabled(const json::Value& args, LLMConfigManager& state,
                                    std::atomic<bool>& analytics_switch);

}  // namespace drovelith::copilot
