#pragma once
// The setup step: run once by the shell's event loop as it starts, on the main thread. It makes
// the shared state every command, task and handler finds in the shell's state registry, starts the
// long-lived tasks on the runtime and registers the global shortcut, in this order:
//   the pending update `PendingUpdate`, the bridge server `SharedServer` (pipe `drovelith_bridge`, lowest plug-in version "0.1.0"),
//   the connection record `SharedUEInfo`, the copilot port `SharedPort` (with `SharedState`, the
//   three together), the windows' states (`SharedFloatingBallHidden`, `SharedAppBar`,
//   `ProgrammaticResizeFlag`, `SidebarResizeDebounce`), the configuration manager (`LLMConfigManager`, created with one retry; a
//   second failure ends the process) with its stored models loaded by a task, the conversation
//   history's writer (`SharedHistory`, `conversations.db` beside the settings), the analytics
//   switch from the settings, the editor session supervisor, the copilot service, the MCP
//   endpoint `SharedMcp` (started by a task when the settings turn it on) with its activity list
//   `SharedMcpActivity`, the tray (a
//   failure leaves the run without one), the floating-ball position restore, the hotkey settings
//   and the sidebar's global shortcut (a failure shows one notification), the update check, and
//   the launch breadcrumb.
//
// A manager made by the retry loads the stored models too: without that, its list would start
// empty and the pages would show no models although they are on disk.
//
// Thread-safety: setup() on the main thread, once; what it returns may be used from any thread.

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/shell_app_handle.hpp"
#include "app/copilot/server.hpp"
#include "app/mcp/approval_gate.hpp"
#include "app/mcp/controller.hpp"
#include "app/desktop/hotkeys.hpp"
#include "app/program/app_commands.hpp"
#include "app/settings/config_manager.hpp"
#include "platform/appbar.hpp"
#include "shell/shell.hpp"

namespace drovelith::app {

inline constexpr char kFallbackConfigFailure[] = "Cannot create fallback LLM config manager";

using SharedMcp = std::shared_ptr<mcp::McpController>;
using SharedMcpActivity = std::shared_ptr<mcp::ActivityLog>;

struct SetupOptions {
  std::string pipe_name = "drovelith_bridge";
  // The copilot service: the pages' origins, and the seams of its runs (empty: the real calls).
  std::vector<std::string> allowed_origins;
  copilot::StreamStarter start_stream;
  copilot::ActionRunner run_action;
  // Makes the configuration manager; the default is LLMConfigManager::create().
  std::function<Result<SharedConfig, copilot::ConfigError>()> create_config;
  // What a press of the sidebar's global shortcut does (the windows module's handler); none: nothing.
  platform::ShortcutHandler toggle_sidebar;
  // The docking record's back end; empty: the system's.
  std::function<std::unique_ptr<platform::AppBarBackend>()> appbar_backend;
  // Each step as it is taken, one line each (the operation log); none: nothing.
  std::function<void(std::string_view)> log;
  // Brings the sidebar up (an MCP call waiting for the user); none: nothing.
  std::function<void()> show_sidebar;
  // Called with the port once the copilot service is bound (after the page event).
  std::function<void(std::uint16_t)> on_copilot_ready;
  // Also given every page event the application emits (a headless run writes them out); none:
  // nothing.
  std::function<void(std::string_view name, const json::Value& payload)> echo_event;
};

// The copilot service once it is bound; any thread.
class CopilotSlot {
 public:
  void set(std::shared_ptr<copilot::CopilotServer> server) {
    std::lock_guard lock(mu_);
    server_ = std::move(server);
  }
  // Closes the service if it is bound.
  void close() {
    std::shared_ptr<copilot::CopilotServer> s;
    {
      std::lock_guard lock(mu_);
      s = server_;
    }
    if (s) s->close();
  }

 private:
  std::mutex mu_;
  std::shared_ptr<copilot::CopilotServer> server_;  // guarded by mu_
};

// What setup made that the run step keeps: the handle and state, and a way to end the session.
struct SetupResult {
  std::shared_ptr<AppHandle> app;
  SharedState state;
  SharedConfig config;
  SharedShortcutContext shortcut;
  history::SharedHistory history;
  // Cancels the session supervisor; the bridge is stopped separately. Any thread.
  std::function<void()> stop_session;
  std::shared_ptr<CopilotSlot> copilot;
  // The MCP endpoint, following the settings (registered as SharedMcp).
  std::shared_ptr<mcp::McpController> mcp;
  // The calls waiting for the user, shared by the chat and the MCP endpoint.
  std::shared_ptr<copilot::ApprovalDesk> approvals;
};

// The steps above, on `shell` with its tasks on `runtime` (multi-threaded). Ends the process when
// the configuration manager cannot be made twice.
SetupResult setup(shell::AppHandle& shell, boost::asio::any_io_executor runtime, SetupOptions options);

}  // namespace drovelith::app
