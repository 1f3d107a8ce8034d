#include "app/program/app_commands.hpp"

#include <atomic>

#include "app/commands/connection.hpp"
#include "app/commands/installation.hpp"
#include "app/commands/python.hpp"
#include "app/commands/ue_context.hpp"
#include "app/llm/validation.hpp"
#include "app/settings/commands.hpp"
#include "app/settings/fonts.hpp"
#include "app/settings/settings.hpp"
#include "drovelith/support/breadcrumbs.hpp"
#include "platform/registry.hpp"

namespace drovelith::app {
namespace {

namespace asio = boost::asio;
using copilot::LLMConfigManager;

using ConfigCommand = CommandResult (*)(const json::Value&, LLMConfigManager&);
using HotkeyCommand = CommandResult (*)(const json::Value&, LLMConfigManager&, GlobalShortcutContext&);

// A settings or model command: its value arguments, then `state`.
// The `model` of the model commands: a model record whose `apiKey` may be left out.
ArgSpec page_model_arg() {
  ArgSpec a = arg::record<copilot::LLMModelConfig>("model");
  a.check = copilot::check_page_model;
  return a;
}

CommandSpec config_command(std::string name, std::vector<ArgSpec> args, ConfigCommand f) {
  args.push_back(arg::state<SharedConfig>("state"));
  return {std::move(name), std::move(args),
          sync_body([f](const CommandCall& c) { return f(c.args(), *c.state<SharedConfig>()); })};
}

CommandSpec hotkey_command(std::string name, std::vector<ArgSpec> args, HotkeyCommand f) {
  args.push_back(arg::state<SharedConfig>("state"));
  args.push_back(arg::state<SharedShortcutContext>("shortcut"));
  return {std::move(name), std::move(args), sync_body([f](const CommandCall& c) {
            return f(c.args(), *c.state<SharedConfig>(), *c.state<SharedShortcutContext>());
          })};
}

CommandResult set_analytics(const CommandCall& c) {
  // The command stores the consent and then moves this switch; the process-wide one is set
  // through set_analytics_enabled_flag so that the crash-report client hears of it too.
  std::atomic<bool> changed{ANALYTICS_ENABLED.load(std::memory_order_relaxed)};
  auto result = copilot::set_analytics_enabled(c.args(), *c.state<SharedConfig>(), changed);
  if (result) set_analytics_enabled_flag(changed.load());
  return result;
}

}  // namespace

std::string greet_text(std::string_view name) {
  return "Hello, " + std::string(name) + "! You've been greeted from C++!";
}

void register_app_commands(Dispatcher& d) {
  CommandSpec greet{"greet", {arg::text("name")},
                    sync_body([](const CommandCall& c) -> CommandResult {
                      return json::Value(greet_text(c.args()["name"].get<std::string>()));
                    }),
                    true};
  d.add(std::move(greet));

  // ---- the editor session
  d.add({"get_copilot_server_port", {arg::state<SharedPort>("portState")},
         async_body([](CommandCall c) { return get_copilot_server_port(c.args(), c.state<SharedPort>()); })});
  d.add({"get_ue_connection_status", {arg::state<SharedUEInfo>("ueInfoState")},
         async_body([](CommandCall c) { return get_ue_connection_status(c.args(), c.state<SharedUEInfo>()); })});
  d.add({"refresh_ue_connection", {arg::state<SharedServer>("server"), arg::state<SharedUEInfo>("ueInfoState")},
         async_body([](CommandCall c) {
           return refresh_ue_connection(c.args(), c.app(), c.state<SharedServer>(), c.state<SharedUEInfo>());
         })});
  d.add({"refresh_ue_connection_debug",
         {arg::state<SharedServer>("server"), arg::state<SharedUEInfo>("ueInfoState")}, async_body([](CommandCall c) {
           return refresh_ue_connection_debug(c.args(), c.app(), c.state<SharedServer>(), c.state<SharedUEInfo>());
         })});
  d.add({"get_ipc_server_status", {arg::state<SharedServer>("server")},
         async_body([](CommandCall c) { return get_ipc_server_status(c.args(), c.state<SharedServer>()); })});
  d.add({"execute_ue_command",
         {arg::text("command"), arg::optional_u32("timeoutSecs"), arg::state<SharedServer>("server"),
          arg::state<SharedUEInfo>("ueInfo")},
         async_body([](CommandCall c) {
           return execute_ue_command(c.args(), c.state<SharedServer>(), c.state<SharedUEInfo>());
         })});
  d.add({"get_ue_context", {arg::state<SharedServer>("server"), arg::state<SharedUEInfo>("ueInfoState")},
         async_body([](CommandCall c) { return get_ue_context(c.args(), c.state<SharedServer>()); })});
  d.add({"detect_ue_installations", {}, sync_body([](const CommandCall&) -> CommandResult {
           auto registry = platform::make_system_registry_view();
           return detect_ue_installations(*registry, default_launcher_manifest_path());
         })});
  d.add({"check_plugin_installed", {arg::text("uePath")}, sync_body([](const CommandCall& c) -> CommandResult {
           return check_plugin_installed(c.args()["uePath"].get<std::string>());
         })});

  // ---- models
  d.add(config_command("get_llm_models", {}, copilot::get_llm_models));
  d.add(config_command("add_llm_model", {page_model_arg()}, copilot::add_llm_model));
  d.add(config_command("update_llm_model", {page_model_arg()}, copilot::update_llm_model));
  d.add(config_command("delete_llm_model", {arg::text("id")}, copilot::delete_llm_model));
  d.add({"validate_llm_model", {arg::text("id"), arg::state<SharedConfig>("state")}, async_body([](CommandCall c) {
           return copilot::validate_llm_model(c.args(), *c.state<SharedConfig>());
         })});
  d.add(config_command("set_default_llm_model", {arg::text("id")}, copilot::set_default_llm_model));
  d.add(config_command("get_current_llm", {}, copilot::get_current_llm));
  d.add(config_command("get_key_status", {}, copilot::get_key_status));

  // ---- settings
  d.add(config_command("get_agent_settings", {}, copilot::get_agent_settings));
  d.add(config_command("update_agent_settings", {arg::record<copilot::AgentSettings>("settings")},
                       copilot::update_agent_settings));
  d.add(config_command("get_appearance_config", {}, copilot::get_appearance_config));
  d.add(config_command("update_appearance_config", {arg::record<copilot::AppearanceSettings>("config")},
                       copilot::update_appearance_config));
  d.add({"get_system_fonts", {}, sync_body([](const CommandCall& c) { return get_system_fonts(c.args()); })});
  d.add(config_command("get_hotkey_config", {}, get_hotkey_config));
  d.add(hotkey_command("update_hotkey_config", {arg::record<copilot::HotkeySettings>("config")}, update_hotkey_config));
  d.add(hotkey_command("reset_hotkey_config", {}, reset_hotkey_config));
  d.add(config_command("is_first_run", {}, copilot::is_first_run));
  d.add(config_command("complete_first_run", {}, copilot::complete_first_run));
  d.add(config_command("reset_first_run", {}, copilot::reset_first_run));
  d.add(config_command("get_analytics_enabled", {}, copilot::get_analytics_enabled));
  d.add({"set_analytics_enabled", {arg::boolean("enabled"), arg::state<SharedConfig>("state")},
         sync_body(set_analytics)});
}

}  // namespace drovelith::app
