#include "app/settings/commands.hpp"

#include "app/core/command_args.hpp"

#include <string_view>

namespace drovelith::copilot {
namespace {

template <class T>
Result<T, std::string> argument(const json::Value& args, std::string_view command, std::string_view key) {
  return app::command_argument<T>(args, command, key);
}

CommandResult failed(const ConfigError& e) { return Err{e.display_text()}; }

// A model as the pages see it: instead of the key, whether there is one and its last characters.
json::Value for_pages(const LLMModelConfig& m, const LLMConfigManager& state) {
  json::Value v = m.to_json();
  v.erase("apiKey");
  const KeyHint hint = state.key_hint(m);
  v["hasApiKey"] = hint.set;
  v["apiKeyLastFour"] = hint.last_four;
  return v;
}

// A model as a page sends it, with an absent or null `apiKey` read as the empty key; gives whether
// it was absent.
bool fill_missing_key(json::Value& model) {
  if (!model.is_object()) return false;
  auto key = model.find("apiKey");
  if (key != model.end() && !key->is_null()) return false;
  model["apiKey"] = "";
  return true;
}

// The `model` argument; a model sent without `apiKey` (or with null) keeps the key it has.
Result<LLMModelConfig, std::string> model_argument(const json::Value& args, std::string_view command,
                                                   bool& keep_key) {
  json::Value patched = args;
  keep_key = false;
  if (patched.is_object()) {
    if (auto it = patched.find("model"); it != patched.end()) keep_key = fill_missing_key(*it);
  }
  return argument<LLMModelConfig>(patched, command, "model");
}

}  // namespace

// ---- models

std::optional<std::string> check_page_model(const json::Value& model) {
  json::Value patched = model;
  fill_missing_key(patched);
  auto read = json::from_value<LLMModelConfig>(patched);
  if (!read) return read.error().text();
  return std::nullopt;
}

CommandResult get_llm_models(const json::Value&, LLMConfigManager& state) {
  json::Value out = json::Value::array();
  for (const auto& m : state.get_models()) out.push_back(for_pages(m, state));
  return out;
}

CommandResult add_llm_model(const json::Value& args, LLMConfigManager& state) {
  bool no_key = false;
  auto model = model_argument(args, "add_llm_model", no_key);
  if (!model) return Err{std::move(model).error()};
  // A copy of a model takes its key in the back end: the pages never hold it.
  std::optional<std::string> key_from;
  if (no_key) {
    if (auto from = args.find("apiKeyFrom"); from != args.end() && from->is_string()) {
      key_from = from->get<std::string>();
    }
  }
  auto stored = state.add_model(std::move(*model), key_from);
  if (!stored) return failed(stored.error());
  return for_pages(*stored, state);
}

CommandResult update_llm_model(const json::Value& args, LLMConfigManager& state) {
  bool keep_key = false;
  auto model = model_argument(args, "update_llm_model", keep_key);
  if (!model) return Err{std::move(model).error()};
  auto stored = state.update_model(*model, keep_key);
  if (!stored) return failed(stored.error());
  return for_pages(*stored, state);
}

CommandResult delete_llm_model(const json::Value& args, LLMConfigManager& state) {
  auto id = argument<std::string>(args, "delete_llm_model", "id");
  if (!id) return Err{std::move(id).error()};
  auto removed = state.delete_model(*id);
  if (!removed) return failed(removed.error());
  return json::Value(*removed);
}

CommandResult set_default_llm_model(const json::Value& args, LLMConfigManager& state) {
  auto id = argument<std::string>(args, "set_default_llm_model", "id");
  if (!id) return Err{std::move(id).error()};
  if (auto set = state.set_default_model(*id); !set) return failed(set.error());
  return json::Value(true);
}

CommandResult get_current_llm(const json::Value&, LLMConfigManager& state) {
  auto current = state.get_default_model();
  if (!current) return json::Value(nullptr);
  return for_pages(*current, state);
}

CommandResult get_key_status(const json::Value&, LLMConfigManager& state) {
  (void)state.load_secrets();  // the start-up load decides whether the entries open
  const KeyStatus status = state.key_status();
  json::Value out = json::Value::object();
  switch (status.state) {
    case KeyStatus::State::Ok: out["state"] = "ok"; break;
    case KeyStatus::State::WrongKey: out["state"] = "wrongKey"; break;
    case KeyStatus::State::KeyUnusable: out["state"] = "keyUnusable"; break;
  }
  out["detail"] = status.detail;
  return out;
}

// ---- settings

CommandResult get_agent_settings(const json::Value&, LLMConfigManager& state) {
  auto settings = state.load_settings();
  return (settings ? settings->agent : AgentSettings{}).to_json();
}

CommandResult update_agent_settings(const json::Value& args, LLMConfigManager& state) {
  auto agent = argument<AgentSettings>(args, "update_agent_settings", "settings");
  if (!agent) return Err{std::move(agent).error()};
  auto saved = state.update_settings([&](AppSettings& s) { s.agent = *agent; });
  if (!saved) return failed(saved.error());
  return agent->to_json();
}

CommandResult get_appearance_config(const json::Value&, LLMConfigManager& state) {
  auto settings = state.load_settings();
  return (settings ? settings->appearance : AppearanceSettings{}).to_json();
}

CommandResult update_appearance_config(const json::Value& args, LLMConfigManager& state) {
  auto appearance = argument<AppearanceSettings>(args, "update_appearance_config", "config");
  if (!appearance) return Err{std::move(appearance).error()};
  auto saved = state.update_settings([&](AppSettings& s) { s.appearance = *appearance; });
  if (!saved) return failed(saved.error());
  return appearance->to_json();
}

CommandResult is_first_run(const json::Value&, LLMConfigManager& state) {
  auto settings = state.load_settings();
  if (!settings) return failed(settings.error());
  return json::Value(!settings->first_run_completed);
}

CommandResult complete_first_run(const json::Value&, LLMConfigManager& state) {
  auto saved = state.update_settings([](AppSettings& s) { s.first_run_completed = true; });
  if (!saved) return failed(saved.error());
  return json::Value(nullptr);
}

CommandResult reset_first_run(const json::Value&, LLMConfigManager& state) {
  auto saved = state.update_settings([](AppSettings& s) { s.first_run_completed = false; });
  if (!saved) return failed(saved.error());
  return json::Value(nullptr);
}

CommandResult get_analytics_enabled(const json::Value&, LLMConfigManager& state) {
  auto enabled = state.load_analytics_enabled();
  if (!enabled) return failed(enabled.error());
  return json::Value(*enabled);
}

CommandResult set_analytics_enabled(const json::Value& args, LLMConfigManager& state,
                                    std::atomic<bool>& analytics_switch) {
  auto enabled = argument<bool>(args, "set_analytics_enabled", "enabled");
  if (!enabled) return Err{std::move(enabled).error()};
  auto saved = state.update_settings([&](AppSettings& s) { s.analytics_enabled = *enabled; });
  if (!saved) return failed(saved.error());
  analytics_switch.store(*enabled, std::memory_order_relaxed);
  return json::Value(nullptr);
}

}  // namespace drovelith::copilot
