#pragma once
// The MCP endpoint: the editor's tools for any MCP client, over the Streamable HTTP transport at
// http://127.0.0.1:<port>/mcp (127.0.0.1 only).
//
// POST /mcp takes one JSON-RPC message or a batch. initialize (sent alone, without a session)
// makes a session and answers its id in Mcp-Session-Id; every other POST and DELETE must carry
// a live one (none: 400, unknown or ended: 404). Notifications and responses alone get 202. A
// single tools/call is answered as an SSE stream when the client accepts one (": ping" comments
// while the tool runs, then the response as one event); everything else as JSON. DELETE /mcp ends
// the session. GET /mcp (no server-sent stream is offered) and other methods are 405, other
// paths 404.
//
// Checks, in this order: only this user's processes are served (the connection is closed
// otherwise); an Origin header other than one of the pages' own is 403; a request without
// "Authorization: Bearer <token>" matching the endpoint's token (compared in constant time) is
// 401; a body over kMcpBodyLimit bytes is 413; a body that is not JSON is 400 with -32700, a
// message that is not a JSON-RPC request 400 with -32600; an unknown method is -32601 and wrong
// params -32602 (answered 200). None of these ends the session, and a connection stays open
// after any answer whose request was read whole.
//
// Thread-safety: runs on the executor it was started on (any number of threads), a strand per
// connection; set_token and close may be called from any thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/copilot/agent.hpp"
#include "app/core/app_handle.hpp"
#include "app/mcp/protocol.hpp"
#include "app/mcp/tools.hpp"
#include "drovelith/support/result.hpp"

namespace drovelith::mcp {

inline constexpr std::size_t kMcpBodyLimit = 2097152;
inline constexpr std::string_view kMcpPath = "/mcp";
inline constexpr std::uint16_t kDefaultMcpPort = 47821;

// One tool call as the endpoint hands it on.
struct McpCall {
  ClientInfo client;
  std::string session_id;
  std::string tool;
  json::Value arguments;  // an object
};

// How a call is carried out; the default runs the tool at once (call_tool).
using ToolCaller = std::function<boost::asio::awaitable<ToolOutcome>(McpCall call)>;

struct McpServerOptions {
  // The pages' origins; an Origin header naming anything else is refused. "null" never passes.
  std::vector<std::string> allowed_origins;
  std::uint16_t port = kDefaultMcpPort;  // 0: one the system picks (tests)
  std::string token;
  // The editor tools' seam (as the chat's); empty: the real actions.
  copilot::ActionRunner run_action;
  // In place of running each call at once (approvals); empty: call_tool with run_action.
  ToolCaller call_tool;
  std::chrono::milliseconds keepalive_interval{15000};
  std::chrono::milliseconds request_limit{30000};
  std::chrono::milliseconds idle_limit{60000};
};

class McpServer {
 public:
  virtual ~McpServer() = default;
  virtual std::uint16_t port() const = 0;
  // Requests from now on need `token`.
  virtual void set_token(std::string token) = 0;
  virtual std::size_t session_count() const = 0;
  // Stops accepting and closes every connection.
  virtual void close() = 0;
};

// Binds 127.0.0.1:options.port and serves on `executor`. Fails with the bind's error text
// ("Address already in use" for a port taken).
Result<std::shared_ptr<McpServer>, std::string> start_mcp_server(boost::asio::any_io_executor executor,
                                                                 std::shared_ptr<app::AppHandle> app,
                                                                 McpServerOptions options);

}  // namespace drovelith::mcp
