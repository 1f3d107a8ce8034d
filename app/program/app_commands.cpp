/*
 * Binds command names to the functions that carry them out. Each registration gives a callable and
 * one argument reader for each of its parameters, in the same order; the dispatcher checks the
 * arguments against the readers' specs before the callable runs. The model and settings commands
 * work on one shared LLMConfigManager taken from the state registry, and the history commands on a
 * shared history record. Small lambdas stand in where a function needs something the page does not
 * send, such as a registry view or an export folder. Registering only stores the specs; the bodies
 * run when a call is dispatched.
 */
#include "app/program/app_commands.hpp"

#include <atomic>

#include "app/commands/connection.hpp"
#include "app/commands/installation.hpp"
#include "app/commands/python.hpp"
#include "app/commands/ue_context.hpp"
#include "app/copilot/tool_audit.hpp"
#include "app/history/commands.hpp"
#include "app/llm/local_models.hpp"
#include "app/llm/validation.hpp"
#include "app/settings/commands.hpp"
#include "app/settings/fonts.hpp"
#include "app/settings/settings.hpp"
#include "drovelith/support/breadcrumbs.hpp"
#include "platform/registry.hpp"

namespace drovelith::app {
namespace {

// The settings and model commands' `state`.
Arg<copilot::LLMConfigManager&> config_state() { return arg::state_object<SharedConfig>("state"); }

// The `model` of the model commands: a model record whose `apiKey` may be left out.
Arg<copilot::PageModel> page_model() {
  // Only the spec of the ordinary record argument is kept. Both its check and its reader are
  // replaced, and the two must agree on what a page may leave out: a record that check_page_model
  // accepts goes on to read_page_model.
  Arg<copilot::LLMModelConfig> record = arg::record<copilot::LLMModelConfig>("model");
  record.spec.check = copilot::check_page_model;
  // at() finds the key because extract_arguments turns away a call that lacks a required argument
  // before any reader runs.
  return {std::move(record.spec),
          [](const CommandCall& c) { return copilot::read_page_model(c.args().at("model")); }};
}

// `apiKeyFrom` of add_llm_model: a model id when the page sends a string; anything else, or
// nothing, counts as absent and never fails the call.
Arg<std::optional<std::string>> api_key_from() {
  // The Call kind with no state probe makes extract_arguments skip this entry, so neither a
  // missing key nor a wrong type is reported. The reader therefore does its own tests: "m1" gives
  // "m1", while 5, null or no key gives nullopt.
  return {ArgSpec{{}, ArgKind::Call, {}, typeid(void), {}, {}},
          [](const CommandCall& c) -> std::optional<std::string> {
            auto from = c.args().find("apiKeyFrom");
            if (from == c.args().end() || !from->is_string()) return std::nullopt;
            return from->get<std::string>();
          }};
}

// The command works on a local copy of the switch, which starts from the current process-wide
// value.
CommandResult set_analytics(bool enabled, copilot::LLMConfigManager& state) {
  // The command stores the consent and then moves this switch; the process-wide one is set
  // through set_analytics_enabled_flag so that the crash-report client hears of it too.
  std::atomic<bool> changed{ANALYTICS_ENABLED.load(std::memory_order_relaxed)};
  auto result = copilot::set_analytics_enabled(enabled, state, changed);
  // Only a successful result is carried over to the process-wide switch; after a failure it keeps
  // its old value.
  if (result) set_analytics_enabled_flag(changed.load());
  return result;
}

}  // namespace

std::string greet_text(std::string_view name) {
  return "Hello, " + std::string(name) + "! You've been greeted from C++!";
}

// add refuses a name that is already taken, and the false it returns is not looked at here, so a
// second registration under one name changes nothing and gives no sign.
void register_app_commands(Dispatcher& d) {
  CommandSpec greet = command(
      "greet", [](const std::string& name) -> CommandResult { return json::Value(greet_text(name)); },
      arg::text("name"));
  // Building a short string needs no worker, so the body runs inside dispatch and the reply is
  // sent before dispatch returns. A body that reads files or waits for another thread must leave
  // this unset, or it holds up the caller.
  greet.on_calling_thread = true;
  d.add(std::move(greet));

  // ---- the editor session
  d.add(command("get_copilot_server_port", get_copilot_server_port, arg::state<SharedPort>("portState")));
  d.add(command("get_ue_connection_status", get_ue_connection_status, arg::state<SharedUEInfo>("ueInfoState")));
  // arg::app() comes from the call object, not from the page's arguments; the page sends nothing
  // for this command.
  d.add(command("refresh_ue_connection", refresh_ue_connection, arg::app(), arg::state<SharedServer>("server"),
                arg::state<SharedUEInfo>("ueInfoState")));
  d.add(command("refresh_ue_connection_debug", refresh_ue_connection_debug, arg::app(),
                arg::state<SharedServer>("server"), arg::state<SharedUEInfo>("ueInfoState")));
  d.add(command("get_ipc_server_status", get_ipc_server_status, arg::state<SharedServer>("server")));
  // The state key is `ueInfo` here and `ueInfoState` in the commands around it. extract_arguments
  // puts the key into its failure text, so the spelling shows when the state is not registered.
  d.add(command("execute_ue_command", execute_ue_command, arg::text("command"), arg::optional_u32("timeoutSecs"),
                arg::state<SharedServer>("server"), arg::state<SharedUEInfo>("ueInfo")));
  // The editor's context needs only the bridge; the record is declared all the same.
  d.add(command(
      "get_ue_context", [](SharedServer server, const SharedUEInfo&) { return get_ue_context(std::move(server)); },
      arg::state<SharedServer>("server"), arg::state<SharedUEInfo>("ueInfoState")));
  // The registry view is made afresh for each call and lives in the lambda, so it outlasts the
  // detection that borrows it.
  d.add(command("detect_ue_installations", []() -> CommandResult {
    auto registry = platform::make_system_registry_view();
    return detect_ue_installations(*registry, default_launcher_manifest_path());
  }));
  d.add(command(
      "check_plugin_installed", [](const std::string& ue_path) -> CommandResult { return check_plugin_installed(ue_path); },
      arg::text("uePath")));

  // ---- models
  d.add(command("get_llm_models", copilot::get_llm_models, config_state()));
  d.add(command("add_llm_model", copilot::add_llm_model, page_model(), api_key_from(), config_state()));
  d.add(command("update_llm_model", copilot::update_llm_model, page_model(), config_state()));
  d.add(command("delete_llm_model", copilot::delete_llm_model, arg::text("id"), config_state()));
  d.add(command(
      "validate_llm_model",
      [](std::string id, copilot::LLMConfigManager& state) { return copilot::validate_llm_model(std::move(id), state); },
      arg::text("id"), config_state()));
  // The provider and address come from the call and not from the stored models, so this command
  // declares no config state.
  d.add(command(
      "list_local_models",
      [](std::string provider, std::optional<std::string> base_url) {
        return copilot::list_local_models(std::move(provider), std::move(base_url));
      },
      arg::text("provider"), arg::optional_text("baseUrl")));
  d.add(command("set_default_llm_model", copilot::set_default_llm_model, arg::text("id"), config_state()));
  d.add(command("get_current_llm", copilot::get_current_llm, config_state()));
  d.add(command("get_key_status", copilot::get_key_status, config_state()));

  // ---- settings
  d.add(command("get_agent_settings", copilot::get_agent_settings, config_state()));
  d.add(command("update_agent_settings", copilot::update_agent_settings,
                arg::record<copilot::AgentSettings>("settings"), config_state()));
  // The argument check covers only that `mode` is a string; which words are modes is not tested
  // before the body runs.
  d.add(command("set_chat_mode", copilot::set_chat_mode, arg::text("mode"), config_state()));
  d.add(command("revoke_tool_rule", copilot::revoke_tool_rule, arg::text("toolName"), config_state()));
  d.add(command(
      "get_tool_audit",
      [](copilot::LLMConfigManager& state) -> CommandResult {
        // Starting from an explicit array makes an empty audit come back as [] and not as null.
        json::Value entries = json::Value::array();
        // The loop keeps the returned list alive while it runs, so its entries can be moved out
        // instead of copied. They keep the order in which they were read.
        for (auto& e : copilot::read_recent_audit(state.config_dir())) entries.push_back(std::move(e));
        return entries;
      },
      config_state()));
  d.add(command("get_appearance_config", copilot::get_appearance_config, config_state()));
  d.add(command("update_appearance_config", copilot::update_appearance_config,
                arg::record<copilot::AppearanceSettings>("config"), config_state()));
  d.add(command("get_system_fonts", get_system_fonts));
  d.add(command("get_hotkey_config", get_hotkey_config, config_state()));
  // Changing the hotkeys takes the shortcut context beside the configuration. State arguments are
  // tested before the body, so a missing one fails the call with nothing changed.
  d.add(command("update_hotkey_config", update_hotkey_config, arg::record<copilot::HotkeySettings>("config"),
                config_state(), arg::state_object<SharedShortcutContext>("shortcut")));
  d.add(command("reset_hotkey_config", reset_hotkey_config, config_state(),
                arg::state_object<SharedShortcutContext>("shortcut")));
  d.add(command("is_first_run", copilot::is_first_run, config_state()));
  d.add(command("complete_first_run", copilot::complete_first_run, config_state()));
  d.add(command("reset_first_run", copilot::reset_first_run, config_state()));
  d.add(command("get_analytics_enabled", copilot::get_analytics_enabled, config_state()));
  // Binds the local set_analytics, not the copilot function of the command's name; binding that
  // one directly would leave the process-wide switch behind the stored consent.
  d.add(command("set_analytics_enabled", set_analytics, arg::boolean("enabled"), config_state()));

  // The conversation history.
  auto history_state = [] { return arg::state<history::SharedHistory>("historyState"); };
  // Both numbers may be left out or sent as null; a value that is present must read as a u32, or
  // the call fails before the history is touched.
  d.add(command("list_conversations", history::list_conversations, arg::optional_u32("offset"),
                arg::optional_u32("limit"), history_state()));
  d.add(command("search_conversations", history::search_conversations, arg::text("query"),
                arg::optional_u32("limit"), history_state()));
  d.add(command("open_conversation", history::open_conversation, arg::text("id"), history_state()));
  d.add(command("rename_conversation", history::rename_conversation, arg::text("id"), arg::text("title"),
                history_state()));
  d.add(command("delete_conversation", history::delete_conversation, arg::text("id"), history_state()));
  // The page chooses only the conversation and the format. The folder is looked up when the
  // command runs, so it is not fixed at registration.
  d.add(command(
      "export_conversation",
      [](std::string id, std::string format, history::SharedHistory state) {
        return history::export_conversation(std::move(id), std::move(format), history::default_export_folder(),
                                            std::move(state));
      },
      arg::text("id"), arg::text("format"), history_state()));
}

}  // namespace drovelith::app
