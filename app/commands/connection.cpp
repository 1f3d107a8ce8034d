#include "app/commands/connection.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "app/core/editor_request.hpp"
#include "app/session/connection_status.hpp"
#include "drovelith/ipc/bridge_json.hpp"
#include "drovelith/ipc/pipe_name.hpp"
#include "drovelith/ipc/request_type.hpp"

namespace drovelith::app {

namespace asio = boost::asio;

namespace {

// At most the first 100 bytes of `text`, ending at a character boundary.
std::string_view preview_of(std::string_view text) {
  constexpr std::size_t kPreviewBytes = 100;
  if (text.size() <= kPreviewBytes) return text;
  std::size_t n = kPreviewBytes;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

json::Value debug_result(bool connected, const std::optional<std::string>& version,
                         const std::optional<std::string>& project_name, const std::vector<std::string>& log) {
  json::Value v = json::Value::object();
  v["connected"] = connected;
  v["version"] = json::optional_value(version);
  v["project_name"] = json::optional_value(project_name);
  json::Value entries = json::Value::array();
  for (const auto& e : log) entries.push_back(e);
  v["debug_log"] = std::move(entries);
  return v;
}

// Steps of the debug refresh from the reply on: the version and project it yields, each step
// recorded in `log`.
UEVersionInfo read_debug_reply(const EditorReply& reply, std::vector<std::string>& log) {
  UEVersionInfo none;
  auto text = reply_data_text(reply);
  if (!text.ok() && !text.error().answered()) {
    log.push_back("Request send error: " + text.error().text);
    return none;
  }
  const bool success = text.ok() || text.error().succeeded();
  log.push_back(std::string("Response received: success=") + (success ? "true" : "false"));
  if (!text.ok()) {
    const ReplyFailure& failure = text.error();
    log.push_back(success ? "Failed to decode response data: " + failure.text
                          : "Request failed: " + debug_optional(failure.editor_error));
    return none;
  }
  if (!text->has_value()) {
    log.push_back("Response data is None");
    return none;
  }
  const std::string& body = **text;
  log.push_back("Parsed JSON (len=" + std::to_string(body.size()) + "): " + std::string(preview_of(body)));

  UEVersionInfo found;
  if (auto wrapper = ipc::BridgeResponse::deserialize(body)) {
    log.push_back("Bridge response status: " + wrapper->status);
    auto inner = ipc::UEContextResponse::from_json_value(wrapper->data);
    if (!inner) {
      log.push_back("Inner JSON parse error: " + inner.error().text());
      return none;
    }
    log.push_back("JSON parsed successfully: version=" + debug_optional(inner->ueVersion));
    found.version = std::move(inner->ueVersion);
    found.project_name = std::move(inner->projectName);
    return found;
  } else {
    log.push_back("Bridge wrapper parse error: " + wrapper.error().text() + ", trying direct parse");
  }
  auto direct = ipc::UEContextResponse::from_json_text(body);
  if (!direct) {
    log.push_back("Direct JSON parse error: " + direct.error().text());
    return none;
  }
  log.push_back("Direct JSON parsed successfully: version=" + debug_optional(direct->ueVersion));
  found.version = std::move(direct->ueVersion);
  found.project_name = std::move(direct->projectName);
  return found;
}

}  // namespace

asio::awaitable<CommandResult> get_ue_connection_status(SharedUEInfo ueInfoState) {
  const UEConnectionInfo info = co_await read_ue_info(std::move(ueInfoState));
  co_return info.to_json();
}

asio::awaitable<CommandResult> refresh_ue_connection(std::shared_ptr<AppHandle> app, SharedServer server,
                                                     SharedUEInfo ueInfoState) {
  UEVersionInfo fetched = co_await fetch_ue_context(std::move(server));
  if (fetched.version) {
    const UEConnectionInfo refreshed{true, fetched.version, fetched.project_name};
    co_await update_ue_connection_status(app, true, std::move(fetched.version), std::move(fetched.project_name));
    co_return refreshed.to_json();
  }
  // A project name that came without a version is dropped.
  const UEConnectionInfo stored = co_await read_ue_info(std::move(ueInfoState));
  co_return stored.to_json();
}

asio::awaitable<CommandResult> refresh_ue_connection_debug(std::shared_ptr<AppHandle> app,
                                                           SharedServer server, SharedUEInfo ueInfoState) {
  std::vector<std::string> log{"refresh_ue_connection_debug called", "Sending GetCurrentContext request"};
  ipc::RequestType request = ipc::RequestType::GetCurrentContext{};
  const std::optional<EditorReply> reply =
      co_await request_holding_server(std::move(server), std::move(request), kDebugRefreshTimeoutMs);
  if (!reply) co_return debug_result(false, std::nullopt, std::nullopt, log);
  UEVersionInfo fetched = read_debug_reply(*reply, log);
  if (fetched.version) {
    log.push_back("Result: connected=true, version=" + debug_optional(fetched.version));
    const std::optional<std::string> version = fetched.version;
    const std::optional<std::string> project_name = fetched.project_name;
    co_await update_ue_connection_status(app, true, std::move(fetched.version), std::move(fetched.project_name));
    co_return debug_result(true, version, project_name, log);
  }
  const UEConnectionInfo stored = co_await read_ue_info(std::move(ueInfoState));
  log.push_back(std::string("Failed to get UE info, keeping current state: connected=") +
                (stored.connected ? "true" : "false"));
  co_return debug_result(stored.connected, stored.version, stored.project_name, log);
}

asio::awaitable<CommandResult> get_ipc_server_status(SharedServer server) {
  bool connected = false;
  {
    auto guard = co_await server->async_lock();
    if (guard) connected = (*guard)->is_connected();
  }
  // The name and path are the command's own constants, the name the bridge listens on.
  json::Value v = json::Value::object();
  v["running"] = connected;
  v["connected"] = connected;
  v["pipe_name"] = std::string(ipc::kBridgePipeName);
  v["pipe_full_path"] = ipc::pipe_full_path(ipc::kBridgePipeName);
  co_return v;
}

asio::awaitable<CommandResult> get_copilot_server_port(SharedPort portState) {
  CopilotServerPort port;
  {
    auto guard = co_await portState->async_read();
    if (guard) port = **guard;
  }
  co_return port ? json::Value(*port) : json::Value(nullptr);
}

}  // namespace drovelith::app
