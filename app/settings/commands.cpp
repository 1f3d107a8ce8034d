#include "app/settings/commands.hpp"

namespace drovelith::copilot {
namespace {

CommandResult failed(const ConfigError& e) { return Err{e.display_text()}; }

}  // namespace

// ---- models

CommandResult get_llm_models(LLMConfigManager& state) {
  json::Value out = json::Value::array();
  for (const auto& m : state.get_models()) out.push_back(m.to_json());
  return out;
}

CommandResult add_llm_model(LLMModelConfig model, LLMConfigManager& state) {
  auto stored = state.add_model(std::move(model));
  if (!stored) return failed(stored.error());
  return stored->to_json();
}

CommandResult update_llm_model(LLMModelConfig model, LLMConfigManager& state) {
  auto stored = state.update_model(model);
  if (!stored) return failed(stored.error());
  return stored->to_json();
}

CommandResult delete_llm_model(const std::string& id, LLMConfigManager& state) {
  auto removed = state.delete_model(id);
  if (!removed) return failed(removed.error());
  return json::Value(*removed);
}

CommandResult set_default_llm_model(const std::string& id, LLMConfigManager& state) {
  if (auto set = state.set_default_model(id); !set) return failed(set.error());
  return json::Value(true);
}

CommandResult get_current_llm(LLMConfigManager& state) {
  auto current = state.get_default_model();
  if (!current) return json::Value(nullptr);
  return current->to_json();
}

// ---- settings

CommandResult get_agent_settings(LLMConfigManager& state) {
  auto settings = state.load_settings();
  return (settings ? settings->agent : AgentSettings{}).to_json();
}

CommandResult update_agent_settings(const AgentSettings& agent, LLMConfigManager& state) {
  auto saved = state.update_settings([&](AppSettings& s) { s.agent = agent; });
  if (!saved) return failed(saved.error());
  return agent.to_json();
}

CommandResult get_appearance_config(LLMConfigManager& state) {
  auto settings = state.load_settings();
  return (settings ? settings->appearance : AppearanceSettings{}).to_json();
}

CommandResult update_appearance_config(const AppearanceSettings& appearance, LLMConfigManager& state) {
  auto saved = state.update_settings([&](AppSettings& s) { s.appearance = appearance; });
  if (!saved) return failed(saved.error());
  return appearance.to_json();
}

CommandResult is_first_run(LLMConfigManager& state) {
  auto settings = state.load_settings();
  if (!settings) return failed(settings.error());
  return json::Value(!settings->first_run_completed);
}

CommandResult complete_first_run(LLMConfigManager& state) {
  auto saved = state.update_settings([](AppSettings& s) { s.first_run_completed = true; });
  if (!saved) return failed(saved.error());
  return json::Value(nullptr);
}

CommandResult reset_first_run(LLMConfigManager& state) {
  auto saved = state.update_settings([](AppSettings& s) { s.first_run_completed = false; });
  if (!saved) return failed(saved.error());
  return json::Value(nullptr);
}

CommandResult get_analytics_enabled(LLMConfigManager& state) {
  auto enabled = state.load_analytics_enabled();
  if (!enabled) return failed(enabled.error());
  return json::Value(*enabled);
}

CommandResult set_analytics_enabled(bool enabled, LLMConfigManager& state, std::atomic<bool>& analytics_switch) {
  auto saved = state.update_settings([&](AppSettings& s) { s.analytics_enabled = enabled; });
  if (!saved) return failed(saved.error());
  analytics_switch.store(enabled, std::memory_order_relaxed);
  return json::Value(nullptr);
}

}  // namespace drovelith::copilot
