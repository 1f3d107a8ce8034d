/*
 * Reads and builds the JSON-RPC messages of the MCP endpoint and keeps its table of sessions. A
 * parsed value goes through read_rpc_message, which sorts it by kind or says what is wrong; the
 * answer is then wrapped by rpc_result or rpc_error with the same id. For initialize, the revision
 * is negotiated and the client's name read before SessionTable stores both under a random id. Ids
 * and tokens come from one random source and are compared by tokens_equal.
 */
#include "app/mcp/protocol.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "drovelith/support/random.hpp"

#ifndef DROVELITH_VERSION
// Reported to clients in serverInfo when the build defines no version.
#define DROVELITH_VERSION "0.0.0"
#endif

namespace drovelith::mcp {

namespace {

// Two digits a byte, high half first: 0x2f gives '2' (0x2f >> 4) and 'f' (0x2f & 15).
std::string hex_of(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// The text is twice as long as the count given: 16 bytes make 32 characters.
std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  fill_random_bytes(raw);
  return hex_of(raw);
}

// A null, a boolean or a fraction such as 1.5 is refused as an id.
bool is_valid_id(const json::Value& id) { return id.is_string() || id.is_number_integer() || id.is_number_unsigned(); }

}  // namespace

bool is_supported_protocol_version(std::string_view version) {
  return std::find(kProtocolVersions.begin(), kProtocolVersions.end(), version) != kProtocolVersions.end();
}

// A supported revision comes back as the caller's own view, so the result lives no longer than
// `requested`. "2025-03-26" is returned as it is, while an unknown "2030-01-01" gives
// "2025-11-25".
std::string_view negotiate_protocol_version(std::string_view requested) {
  return is_supported_protocol_version(requested) ? requested : kProtocolVersions.front();
}

json::Value rpc_error(const json::Value& id, int code, std::string message) {
  json::Value v = json::Value::object();
  v["jsonrpc"] = "2.0";
  v["id"] = id;
  v["error"] = json::Value{{"code", code}, {"message", std::move(message)}};
  return v;
}

json::Value rpc_result(const json::Value& id, json::Value result) {
  json::Value v = json::Value::object();
  v["jsonrpc"] = "2.0";
  v["id"] = id;
  v["result"] = std::move(result);
  return v;
}

// `kind` starts as Invalid and is set only on success, so an early return needs to fill in just
// `problem`.
RpcMessage read_rpc_message(const json::Value& value) {
  RpcMessage m;
  m.id = nullptr;
  if (!value.is_object()) {
    m.problem = "Invalid Request: a message must be an object";
    return m;
  }
  const auto id = value.find("id");
  const bool has_id = id != value.end();
  // Read before the other checks so that an error can still name its request: id 7 with "jsonrpc"
  // "1.0" is Invalid but keeps the 7.
  if (has_id && is_valid_id(*id)) m.id = *id;
  const auto version = value.find("jsonrpc");
  if (version == value.end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0") {
    m.problem = "Invalid Request: \"jsonrpc\" must be \"2.0\"";
    return m;
  }
  if (has_id && !is_valid_id(*id)) {
    m.problem = "Invalid Request: \"id\" must be a string or an integer";
    return m;
  }
  const auto method = value.find("method");
  if (method == value.end()) {
    // Without a method, only an id together with a result or an error makes a valid message: the
    // client's response to a request.
    if (has_id && (value.contains("result") || value.contains("error"))) {
      m.kind = RpcMessage::Kind::Response;
      return m;
    }
    m.problem = "Invalid Request: \"method\" is missing";
    return m;
  }
  if (!method->is_string()) {
    m.problem = "Invalid Request: \"method\" must be a string";
    return m;
  }
  m.method = method->get<std::string>();
  if (auto params = value.find("params"); params != value.end()) {
    // An explicit null is refused here; only leaving "params" out gives null params.
    if (!params->is_object() && !params->is_array()) {
      m.problem = "Invalid Request: \"params\" must be an object or an array";
      return m;
    }
    m.params = *params;
  } else {
    m.params = nullptr;
  }
  // A bad id has been refused above, so having an id is enough to tell a request from a
  // notification.
  m.kind = has_id ? RpcMessage::Kind::Request : RpcMessage::Kind::Notification;
  return m;
}

// Does not fail: a missing, empty or wrongly typed name leaves kUnnamedClient, and a bad version
// leaves an empty text.
ClientInfo client_info_of(const json::Value& params) {
  ClientInfo info{std::string(kUnnamedClient), ""};
  if (!params.is_object()) return info;
  auto it = params.find("clientInfo");
  if (it == params.end() || !it->is_object()) return info;
  if (auto name = it->find("name"); name != it->end() && name->is_string() && !name->get_ref<const std::string&>().empty()) {
    info.name = name->get<std::string>();
  }
  if (auto version = it->find("version"); version != it->end() && version->is_string()) {
    info.version = version->get<std::string>();
  }
  return info;
}

json::Value initialize_result(std::string_view version) {
  json::Value v = json::Value::object();
  v["protocolVersion"] = std::string(version);
  v["capabilities"] = json::Value{{"tools", json::Value{{"listChanged", false}}}};
  v["serverInfo"] = json::Value{{"name", std::string(kServerName)}, {"version", DROVELITH_VERSION}};
  v["instructions"] =
      "Tools of the Unreal Editor connected to Drovelith. Calls that change the editor may wait for "
      "the user's approval in Drovelith's sidebar.";
  return v;
}

McpSession SessionTable::create(ClientInfo client, std::string protocol_version) {
  McpSession session{random_hex(16), std::move(client), std::move(protocol_version)};
  std::lock_guard lock(mu_);
  // Makes room before adding, so the table stays at kMaxSessions. If the smallest last_use among
  // 64 entries is 5, that entry goes and its id is unknown from then on.
  if (entries_.size() >= kMaxSessions) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const Entry& a, const Entry& b) { return a.last_use < b.last_use; });
    entries_.erase(oldest);
  }
  entries_.push_back({session, ++uses_});
  return session;
}

std::optional<McpSession> SessionTable::find(std::string_view id) {
  std::lock_guard lock(mu_);
  for (auto& e : entries_) {
    if (tokens_equal(id, e.session.id)) {
      // A lookup counts as a use and moves the session away from eviction. The caller gets a copy,
      // which stays valid if the entry is removed meanwhile.
      e.last_use = ++uses_;
      return e.session;
    }
  }
  return std::nullopt;
}

bool SessionTable::remove(std::string_view id) {
  std::lock_guard lock(mu_);
  return std::erase_if(entries_, [&](const Entry& e) { return tokens_equal(id, e.session.id); }) > 0;
}

std::size_t SessionTable::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

bool tokens_equal(std::string_view given, std::string_view expected) {
  // Without this, an empty `given` would match an empty `expected`, and an unset token would let
  // requests in.
  if (expected.empty()) return false;
  // Every byte of `expected` is looked at whatever `given` holds; no early exit.
  unsigned diff = given.size() == expected.size() ? 0u : 1u;
  // The length flag is needed for a longer `given`: "abcd" against "abc" agrees in the three bytes
  // compared and differs only in length. A shorter one is padded with zeros.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= g ^ static_cast<unsigned char>(expected[i]);
  }
  return diff == 0;
}

std::string make_token() { return random_hex(32); }

}  // namespace drovelith::mcp
