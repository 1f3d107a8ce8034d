#pragma once
// The JSON-RPC 2.0 side of the MCP endpoint, without the transport: reading one message,
// the answers to the methods that need no editor, the protocol revisions and the sessions.
//
// Revisions: initialize answers the client's revision when it is one of kProtocolVersions (the
// ones the official TypeScript SDK speaks), else the newest; later requests may name theirs in
// the MCP-Protocol-Version header, which must then be one of them.
//
// Sessions: initialize makes one, named by a random id the client sends back in Mcp-Session-Id;
// it keeps the client's name and version (from clientInfo) for the approval card, the activity
// list and the audit log. At most kMaxSessions live at once; a new one then ends the one used
// least recently.
//
// Thread-safety: the functions are pure; SessionTable may be used from any thread.

#include <array>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drovelith/support/json_reader.hpp"

namespace drovelith::mcp {

// Newest first.
inline constexpr std::array<std::string_view, 5> kProtocolVersions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                                      "2024-11-05", "2024-10-07"};
inline constexpr std::string_view kServerName = "drovelith";
inline constexpr std::size_t kMaxSessions = 64;
// A client that names no one in clientInfo.
inline constexpr std::string_view kUnnamedClient = "MCP client";

namespace rpc {
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
// Transport failures answered in JSON-RPC form (no session, unknown session, no token).
inline constexpr int kServerError = -32000;
inline constexpr int kSessionNotFound = -32001;
}  // namespace rpc

bool is_supported_protocol_version(std::string_view version);
// The client's revision when supported, else the newest.
std::string_view negotiate_protocol_version(std::string_view requested);

// {"jsonrpc": "2.0", "id": id, "error": {"code", "message"}}
json::Value rpc_error(const json::Value& id, int code, std::string message);
// {"jsonrpc": "2.0", "id": id, "result": result}
json::Value rpc_result(const json::Value& id, json::Value result);

// One message of a POST body.
struct RpcMessage {
  enum class Kind { Request, Notification, Response, Invalid };
  Kind kind = Kind::Invalid;
  json::Value id;      // a request's id; for Invalid the id when one could be read, else null
  std::string method;  // requests and notifications
  json::Value params;  // null when absent
  std::string problem; // Invalid: why, for the error's message
};
RpcMessage read_rpc_message(const json::Value& value);

struct ClientInfo {
  std::string name;
  std::string version;
  bool operator==(const ClientInfo&) const = default;
};

// The client's name and version from initialize's params (kUnnamedClient when it names none).
ClientInfo client_info_of(const json::Value& params);

// initialize's result for the revision `version`: the revision, the tools capability and the
// server's name and version.
json::Value initialize_result(std::string_view version);

struct McpSession {
  std::string id;
  ClientInfo client;
  std::string protocol_version;
};

class SessionTable {
 public:
  // A new session with a fresh id (128 random bits, hexadecimal).
  McpSession create(ClientInfo client, std::string protocol_version);
  std::optional<McpSession> find(std::string_view id);
  // Whether there was one.
  bool remove(std::string_view id);
  std::size_t size() const;

 private:
  struct Entry {
    McpSession session;
    std::uint64_t last_use = 0;
  };
  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_
  std::uint64_t uses_ = 0;      // guarded by mu_
};

// Equal texts, in time that depends on `expected`'s length only; an empty `expected` matches
// nothing.
bool tokens_equal(std::string_view given, std::string_view expected);

// A new bearer token: 32 random bytes, hexadecimal.
std::string make_token();

}  // namespace drovelith::mcp
