#pragma once
// The MCP endpoint: the editor's tools for any Model Context Protocol client, over the Streamable
// HTTP transport at http://127.0.0.1:<port>/mcp.
//
// Requests: POST /mcp carries one JSON-RPC 2.0 message (or an array of them); requests get a JSON
// answer (application/json), notifications and client responses 202 with no body. DELETE /mcp
// ends the session named by Mcp-Session-Id. GET /mcp is 405: the server starts no stream of its
// own. Any other path is 404.
//
// Sessions: "initialize" makes one (its id in the Mcp-Session-Id answer header, the client's
// name from `clientInfo`, the protocol version chosen from kMcpProtocolVersions: the client's
// when listed, else the newest); every later request names it (400 without, 404 for an unknown
// or ended one).
//
// Refused before anything is read of the body: another user's connection (closed unanswered), a
// request without the bearer token (401; compared in constant time), an Origin header that is
// none of the pages' (403), a body over kMcpBodyLimit (413). Malformed messages get the JSON-RPC
// errors -32700 (not JSON), -32600 (not a request), -32601 (unknown method), -32602 (bad
// parameters), and the session stays.
//
// Tools: tools/list gives `tools` (mcp_tools.hpp); tools/call hands the call to the options'
// runner and answers its text as MCP text content with `isError`. A failure of a tool is a
// result, never a JSON-RPC error.
//
// Thread-safety: the service runs on the executor that awaited start_mcp_server; each connection
// is one coroutine on a strand of its own; the session table has its own mutex.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "drovelith/support/json_reader.hpp"
#include "drovelith/support/result.hpp"

namespace drovelith::mcp {

inline constexpr std::size_t kMcpBodyLimit = 2097152;
// Newest first.
inline constexpr std::array<std::string_view, 3> kMcpProtocolVersions = {"2025-06-18", "2025-03-26", "2024-11-05"};

struct McpToolCall {
  std::string session_id;
  std::string client;  // clientInfo.name of the session's initialize
  std::string name;
  json::Value arguments = json::Value::object();
};

struct McpToolResult {
  std::string text;
  bool is_error = false;
};

// Carries out one tools/call. It may wait long (for the user's decision); the connection's end
// cancels it.
using McpToolRunner = std::function<boost::asio::awaitable<McpToolResult>(McpToolCall call)>;

struct McpServerOptions {
  std::uint16_t port = 0;  // 0: the system picks one
  std::string token;       // every request's "Authorization: Bearer <token>"
  std::vector<std::string> allowed_origins;
  json::Value tools = json::Value::array();  // what tools/list answers
  McpToolRunner run_tool;
  std::string server_version = "0";
  // A request's headers and body must arrive within this of its start; an idle connection is
  // closed after it too. Answering (a tool that waits) has no limit.
  std::chrono::milliseconds request_limit{30000};
};

class McpServer {
 public:
  virtual ~McpServer() = default;
  virtual std::uint16_t port() const = 0;
  virtual std::size_t session_count() const = 0;
  // Stops accepting and closes every connection.
  virtual void close() = 0;
};

// Binds 127.0.0.1:`port` and serves on the calling coroutine's executor. Fails with the bind's
// error text (a port in use: "Address already in use").
boost::asio::awaitable<Result<std::shared_ptr<McpServer>, std::string>> start_mcp_server(McpServerOptions options);

// Whether `a` and `b` are equal, in a time that depends on their lengths only.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace drovelith::mcp
