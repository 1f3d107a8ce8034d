#pragma once
// The pages' commands of the editor session, the settings and the models, registered with the
// dispatcher under their names; the window, dock, floating-ball and update commands beside them.
//
// State arguments they take from the registry (registered by the setup step):
//   `state`        std::shared_ptr<copilot::LLMConfigManager>
//   `server`       SharedServer
//   `ueInfoState`, `ueInfo`  SharedUEInfo
//   `portState`    SharedPort
//   `shortcut`     std::shared_ptr<GlobalShortcutContext> (the hotkey commands)

#include <memory>
#include <string>

#include "app/desktop/hotkeys.hpp"
#include "app/program/dispatcher.hpp"
#include "app/settings/config_manager.hpp"

namespace drovelith::app {

using SharedConfig = std::shared_ptr<copilot::LLMConfigManager>;
using SharedShortcutContext = std::shared_ptr<GlobalShortcutContext>;

// "Hello, " + name + "! You've been greeted from C++!"
std::string greet_text(std::string_view name);

// Registers the 30 commands of this module; the names taken before are left as they are.
void register_app_commands(Dispatcher& dispatcher);

// The 26 window, floating-ball and dock commands. `sidebar_page` is the sidebar page's full address
// in the running shell. The dock commands take `appbarState` (SharedAppBar) and the
// ProgrammaticResizeFlag when one is registered; the ball's show and hide take
// SharedFloatingBallHidden, failing with "FloatingBallHidden state is not registered" without it.
void register_desktop_commands(Dispatcher& dispatcher, std::string sidebar_page);

// The MCP endpoint's page commands, on `mcpState` (SharedMcp): get_mcp_server_status,
// set_mcp_server (`enabled`, `port`) and regenerate_mcp_token, each answering the status
// (see mcp::McpStatus::to_json); and get_mcp_activity (`mcpActivity`, SharedMcpActivity), the
// latest calls oldest first (mcp::McpActivity::to_json).
void register_mcp_commands(Dispatcher& dispatcher);

// check_for_update and download_and_install_update (`onEvent`: a channel).
void register_updater_commands(Dispatcher& dispatcher);

}  // namespace drovelith::app
