/*
 * Turns page requests about models, settings, the first-run flag and analytics into calls on
 * `LLMConfigManager`, and its results into JSON or an error text. A model coming in goes through
 * `read_page_model`, whose flags `add_llm_model` and `update_llm_model` rely on; the model answers
 * built by `for_pages` go out with the key replaced by a hint. Setting changes run as callbacks
 * inside `update_settings`, so each edits only its own part of the stored settings. Nothing is
 * cached here: the manager holds the state, apart from the analytics switch the caller passes in.
 */
#include "app/settings/commands.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace drovelith::copilot {
namespace {

CommandResult failed(const ConfigError& e) { return Err{e.display_text()}; }

// A model as the pages see it: instead of the key, whether there is one and its last characters.
json::Value for_pages(const LLMModelConfig& m, const LLMConfigManager& state) {
  // `to_json` may carry the key, so it is erased before the value leaves; the hint is read from
  // `m`, not from `v`, and so does not depend on that erase.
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
  // A value that is not an object passes through unchanged, which leaves it to `from_value` to
  // judge it.
  if (!model.is_object()) return false;
  auto key = model.find("apiKey");
  // An explicit null counts as left out too, but an empty string the page sent does not: that
  // gives false and stays as the page's own choice.
  if (key != model.end() && !key->is_null()) return false;
  model["apiKey"] = "";
  return true;
}

// Takes out a present `contextWindow` that the record cannot hold as a count of tokens; gives
// whether it did. Only JSON integers count: 128000.0 is a fraction's form.
bool take_invalid_context_window(json::Value& model) {
  if (!model.is_object()) return false;
  auto window = model.find("contextWindow");
  if (window == model.end() || window->is_null()) return false;
  // Zero, negative numbers, fractions and strings all fall through to the erase. 4294967295 is the
  // largest count kept; 4294967296 is taken out.
  if (window->is_number_unsigned()) {
    const auto n = window->get<std::uint64_t>();
    if (n >= 1 && n <= std::numeric_limits<std::uint32_t>::max()) return false;
  }
  model.erase(window);
  return true;
}

}  // namespace

// ---- models

std::optional<std::string> check_page_model(const json::Value& model) {
  // Works on a copy with the same two repairs as `read_page_model`, so both judge the same value.
  // A bad `contextWindow` therefore passes here; the add and update commands refuse it through
  // `context_window_invalid`.
  json::Value patched = model;
  fill_missing_key(patched);
  take_invalid_context_window(patched);
  auto read = json::from_value<LLMModelConfig>(patched);
  if (!read) return read.error().text();
  return std::nullopt;
}

// A failed read is not reported here: `model` keeps its default value while both flags are still
// set. `check_page_model` gives the error text for the same input.
PageModel read_page_model(const json::Value& model) {
  json::Value patched = model;
  PageModel out;
  out.key_left_out = fill_missing_key(patched);
  out.context_window_invalid = take_invalid_context_window(patched);
  if (auto read = json::from_value<LLMModelConfig>(patched)) out.model = std::move(*read);
  return out;
}

CommandResult get_llm_models(LLMConfigManager& state) {
  json::Value out = json::Value::array();
  for (const auto& m : state.get_models()) out.push_back(for_pages(m, state));
  return out;
}

CommandResult add_llm_model(PageModel model, const std::optional<std::string>& api_key_from,
                            LLMConfigManager& state) {
  if (model.context_window_invalid) return Err{std::string(kContextWindowInvalid)};
  // A copy of a model takes its key in the back end: the pages never hold it.
  std::optional<std::string> key_from;
  // The other model's key is asked for only when the page left the key out; a key it did send,
  // even an empty one, takes precedence over `api_key_from`.
  if (model.key_left_out) key_from = api_key_from;
  auto stored = state.add_model(std::move(model.model), key_from);
  if (!stored) return failed(stored.error());
  return for_pages(*stored, state);
}

CommandResult update_llm_model(const PageModel& model, LLMConfigManager& state) {
  if (model.context_window_invalid) return Err{std::string(kContextWindowInvalid)};
  // By now a missing key and an empty one both read as "", so the flag is what lets the manager
  // tell them apart.
  auto stored = state.update_model(model.model, model.key_left_out);
  if (!stored) return failed(stored.error());
  return for_pages(*stored, state);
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
  // Having no default model is a normal answer, null, not an error.
  if (!current) return json::Value(nullptr);
  return for_pages(*current, state);
}

CommandResult get_key_status(LLMConfigManager& state) {
  (void)state.load_secrets();  // the start-up load decides whether the entries open
  const KeyStatus status = state.key_status();
  json::Value out = json::Value::object();
  // There is no default case, so a new state would leave `state` out of the answer until it gets
  // its own line here.
  switch (status.state) {
    case KeyStatus::State::Ok: out["state"] = "ok"; break;
    case KeyStatus::State::WrongKey: out["state"] = "wrongKey"; break;
    case KeyStatus::State::KeyUnusable: out["state"] = "keyUnusable"; break;
  }
  out["detail"] = status.detail;
  return out;
}

// ---- settings

CommandResult get_agent_settings(LLMConfigManager& state) {
  auto settings = state.load_settings();
  // Settings that cannot be loaded are answered with the defaults, whereas `is_first_run` passes
  // the error on.
  return (settings ? settings->agent : AgentSettings{}).to_json();
}

CommandResult update_agent_settings(const AgentSettings& agent, LLMConfigManager& state) {
  // The page's copy may predate a mode picked in the chat or a rule added by an approval; those
  // two are kept as stored.
  auto saved = state.update_settings([&](AppSettings& s) {
    // Both kept fields must be copied before `s.agent` is overwritten. If the page sends no rules
    // while one is stored, that one remains.
    AgentSettings next = agent;
    next.chat_mode = s.agent.chat_mode;
    next.always_allow_tools = s.agent.always_allow_tools;
    s.agent = std::move(next);
  });
  if (!saved) return failed(saved.error());
  return saved->agent.to_json();
}

CommandResult set_chat_mode(const std::string& mode, LLMConfigManager& state) {
  // Checked before the update, so an unknown name never reaches the stored settings.
  if (std::find(kChatModeNames.begin(), kChatModeNames.end(), mode) == kChatModeNames.end()) {
    return Err{"Unknown chat mode: " + mode};
  }
  auto saved = state.update_settings([&](AppSettings& s) { s.agent.chat_mode = mode; });
  if (!saved) return failed(saved.error());
  return saved->agent.to_json();
}

// Keeps the typed error and settings instead of page JSON, unlike the commands around it.
Result<AgentSettings, ConfigError> add_always_allow_rule(const std::string& tool, LLMConfigManager& state) {
  auto saved = state.update_settings([&](AppSettings& s) {
    auto& rules = s.agent.always_allow_tools;
    // Adding a rule twice leaves one entry, and the call still succeeds.
    if (std::find(rules.begin(), rules.end(), tool) == rules.end()) rules.push_back(tool);
  });
  if (!saved) return Err{saved.error()};
  return saved->agent;
}

CommandResult revoke_tool_rule(const std::string& tool, LLMConfigManager& state) {
  // Removes every equal entry; a tool without a rule leaves the list as it was and is no error.
  auto saved = state.update_settings([&](AppSettings& s) { std::erase(s.agent.always_allow_tools, tool); });
  if (!saved) return failed(saved.error());
  return saved->agent.to_json();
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
  // Set only after the save succeeded, so a failed save leaves the running switch unchanged.
  // Relaxed order is enough for the flag's own value, but it publishes no other data to readers.
  analytics_switch.store(enabled, std::memory_order_relaxed);
  return json::Value(nullptr);
}

}  // namespace drovelith::copilot
