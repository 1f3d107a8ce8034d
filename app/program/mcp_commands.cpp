/*
 * Puts the MCP endpoint's controls and its activity list within reach of the pages: registration
 * ties each command name to a handler and to the shared state that setup() manages, and the
 * handlers turn results into JSON.
 */
#include <memory>

#include "app/mcp/controller.hpp"
#include "app/program/app_commands.hpp"
#include "app/program/setup.hpp"
#include "drovelith/support/blocking_work.hpp"

namespace drovelith::app {

namespace {

// The controller reads and writes files and binds: off the runtime's threads.
boost::asio::awaitable<CommandResult> mcp_status_command(SharedMcp mcp) {
  // Capturing by reference relies on `mcp` being a by-value parameter: the coroutine frame holds
  // that shared pointer while the work runs elsewhere.
  co_return co_await run_blocking([&]() -> CommandResult { return mcp->status().to_json(); });
}

boost::asio::awaitable<CommandResult> set_mcp_server_command(bool enabled, std::uint32_t port, SharedMcp mcp) {
  co_return co_await run_blocking([&]() -> CommandResult {
    auto status = mcp->configure(enabled, port);
    // A failure returns here, before `status` is dereferenced; success answers with the status
    // configure() gave, without a second status() call.
    if (!status) return Err{status.error()};
    return status->to_json();
  });
}

boost::asio::awaitable<CommandResult> regenerate_mcp_token_command(SharedMcp mcp) {
  co_return co_await run_blocking([&]() -> CommandResult {
    auto status = mcp->regenerate_token();
    if (!status) return Err{status.error()};
    return status->to_json();
  });
}

CommandResult mcp_activity_command(const SharedMcpActivity& activity) {
  // Starting from an array makes an empty log answer [] rather than null.
  json::Value list = json::Value::array();
  for (const auto& a : activity->recent()) list.push_back(a.to_json());
  return list;
}

}  // namespace

void register_mcp_commands(Dispatcher& d) {
  d.add(command("get_mcp_activity", mcp_activity_command, arg::state<SharedMcpActivity>("mcpActivity")));
  d.add(command("get_mcp_server_status", mcp_status_command, arg::state<SharedMcp>("mcpState")));
  // The argument entries follow the handler's parameter order: enabled, port, mcp.
  d.add(command("set_mcp_server", set_mcp_server_command, arg::boolean("enabled"), arg::u32("port"),
                arg::state<SharedMcp>("mcpState")));
  d.add(command("regenerate_mcp_token", regenerate_mcp_token_command, arg::state<SharedMcp>("mcpState")));
}

}  // namespace drovelith::app
