#pragma once
// The MCP endpoint's life in the program: started, moved or stopped to follow the settings'
// "mcpServer" section, with its bearer token kept sealed in secrets.enc as `mcp_token` (made when
// the endpoint is first turned on, replaced by regenerate_token).
//
// A port another program holds is not fatal: the endpoint stays off and status() says
// "port_in_use" until the settings change or the next start.
//
// Thread-safety: every method may be called from any thread; they read and write files, so a
// coroutine on the runtime calls them through run_blocking. One call at a time does its work.

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/app_handle.hpp"
#include "app/mcp/server.hpp"
#include "app/settings/config_manager.hpp"
#include "drovelith/support/result.hpp"

namespace drovelith::mcp {

inline constexpr std::string_view kTokenEntry = "mcp_token";
// status().error when the port is taken by another program.
inline constexpr std::string_view kPortInUse = "port_in_use";
inline constexpr std::string_view kStatusEvent = "mcp-server-status";

// "http://127.0.0.1:<port>/mcp"
std::string endpoint_url(std::uint32_t port);

struct McpStatus {
  bool enabled = false;
  std::uint32_t port = kDefaultMcpPort;
  bool running = false;
  std::string url;
  std::string token;  // empty until the endpoint was first turned on
  std::string error;  // empty, kPortInUse, or the failure's text

  // {"enabled", "port", "running", "url", "token", "error" (null when none)}
  json::Value to_json() const;
  bool operator==(const McpStatus&) const = default;
};

class McpController {
 public:
  struct Options {
    std::vector<std::string> allowed_origins;
    copilot::ActionRunner run_action;
    ToolCaller call_tool;
  };

  McpController(boost::asio::any_io_executor executor, std::shared_ptr<app::AppHandle> app,
                std::shared_ptr<copilot::LLMConfigManager> config, Options options);
  ~McpController();

  // Brings the endpoint in line with the settings file; emits kStatusEvent with the status.
  McpStatus apply();
  McpStatus status() const;
  // Saves enabled and port (1-65535, else an error and nothing saved), then applies.
  Result<McpStatus, std::string> configure(bool enabled, std::uint32_t port);
  // A new token, saved; the running endpoint takes it at once (clients holding the old one get 401).
  Result<McpStatus, std::string> regenerate_token();
  // Stops the endpoint (the program's exit).
  void close();

 private:
  McpStatus apply_locked();
  Result<std::string, std::string> ensure_token_locked();

  boost::asio::any_io_executor executor_;
  std::shared_ptr<app::AppHandle> app_;
  std::shared_ptr<copilot::LLMConfigManager> config_;
  Options options_;
  std::mutex work_mu_;                     // one apply / configure / regenerate at a time
  mutable std::mutex status_mu_;
  McpStatus status_;                       // guarded by status_mu_
  std::shared_ptr<McpServer> server_;      // guarded by work_mu_
  std::uint32_t server_port_ = 0;          // guarded by work_mu_
};

}  // namespace drovelith::mcp
