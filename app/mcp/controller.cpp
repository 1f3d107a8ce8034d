/*
 * Keeps one loopback MCP server in step with the saved settings and publishes the outcome. apply,
 * configure and regenerate_token each take work_mu_ and end in apply_locked, which rereads
 * settings and token, stops or starts the server, stores the new status and emits it. status()
 * takes only status_mu_, so it can answer with the previous status while a start is still in
 * progress. Where both mutexes are held, work_mu_ is taken first.
 */
#include "app/mcp/controller.hpp"

#include <utility>

namespace drovelith::mcp {

std::string endpoint_url(std::uint32_t port) { return "http://127.0.0.1:" + std::to_string(port) + std::string(kMcpPath); }

json::Value McpStatus::to_json() const {
  json::Value v = json::Value::object();
  v["enabled"] = enabled;
  v["port"] = port;
  v["running"] = running;
  v["url"] = url;
  v["token"] = token;
  v["error"] = error.empty() ? json::Value(nullptr) : json::Value(error);
  return v;
}

McpController::McpController(boost::asio::any_io_executor executor, std::shared_ptr<app::AppHandle> app,
                             std::shared_ptr<copilot::LLMConfigManager> config, Options options)
    : executor_(std::move(executor)), app_(std::move(app)), config_(std::move(config)), options_(std::move(options)) {}

McpController::~McpController() { close(); }

McpStatus McpController::status() const {
  std::lock_guard lock(status_mu_);
  return status_;
}

McpStatus McpController::apply() {
  std::lock_guard work(work_mu_);
  return apply_locked();
}

// Needs work_mu_ held. A failed read is returned as an error and not taken for a missing token,
// because a fresh token would overwrite the stored one and shut out the clients that hold it.
Result<std::string, std::string> McpController::ensure_token_locked() {
  auto stored = config_->load_named_secret(kTokenEntry);
  if (!stored) return Err{"the token cannot be read: " + stored.error().display_text()};
  if (*stored && !(*stored)->empty()) return std::move(**stored);
  std::string token = make_token();
  if (auto saved = config_->save_named_secret(kTokenEntry, token); !saved) {
    return Err{"the token cannot be saved: " + saved.error().display_text()};
  }
  return token;
}

McpStatus McpController::apply_locked() {
  McpStatus next;
  auto settings = config_->load_settings();
  if (settings) {
    next.enabled = settings->mcp_server.enabled;
    next.port = settings->mcp_server.port;
  } else {
    next.error = settings.error().display_text();
  }
  next.url = endpoint_url(next.port);
  // The token is shown once it exists, whether the endpoint is on or not.
  if (auto stored = config_->load_named_secret(kTokenEntry); stored && *stored) next.token = **stored;

  const bool wanted = next.enabled && next.error.empty() && next.port >= 1 && next.port <= 65535;
  // A server already on the right port is left alone, so its connections survive an apply. A port
  // change, say 8000 to 8001, closes the old server here and lets the next block start another.
  if (server_ && (!wanted || server_port_ != next.port)) {
    server_->close();
    server_.reset();
  }
  if (wanted && !server_) {
    auto token = ensure_token_locked();
    if (!token) {
      next.error = token.error();
    } else {
      next.token = *token;
      McpServerOptions options;
      options.allowed_origins = options_.allowed_origins;
      options.port = static_cast<std::uint16_t>(next.port);
      options.token = *token;
      options.run_action = options_.run_action;
      options.call_tool = options_.call_tool;
      auto started = start_mcp_server(executor_, app_, std::move(options));
      if (started) {
        server_ = std::move(*started);
        server_port_ = next.port;
      } else {
        next.error = started.error() == "Address already in use" ? std::string(kPortInUse) : started.error();
      }
    }
  }
  if (wanted && next.port < 1) next.error = "port must be between 1 and 65535";
  next.running = static_cast<bool>(server_);
  {
    std::lock_guard lock(status_mu_);
    status_ = next;
  }
  // The token stays out of the event: pages that want it ask for the status.
  json::Value event = next.to_json();
  event.erase("token");
  (void)app_->emit(kStatusEvent, event);
  return next;
}

Result<McpStatus, std::string> McpController::configure(bool enabled, std::uint32_t port) {
  if (port < 1 || port > 65535) return Err{std::string("port must be between 1 and 65535")};
  std::lock_guard work(work_mu_);
  // The same lock covers the save and the apply, so no other call can change the settings or the
  // server between the two.
  auto saved = config_->update_settings([&](copilot::AppSettings& s) {
    s.mcp_server.enabled = enabled;
    s.mcp_server.port = port;
  });
  if (!saved) return Err{saved.error().display_text()};
  return apply_locked();
}

Result<McpStatus, std::string> McpController::regenerate_token() {
  std::lock_guard work(work_mu_);
  std::string token = make_token();
  if (auto saved = config_->save_named_secret(kTokenEntry, token); !saved) {
    return Err{"the token cannot be saved: " + saved.error().display_text()};
  }
  // Reached only once the token is saved, so a failed save leaves the old one in force.
  // apply_locked does not hand a token to a server it keeps, hence the explicit call.
  if (server_) server_->set_token(token);
  return apply_locked();
}

void McpController::close() {
  std::lock_guard work(work_mu_);
  if (server_) server_->close();
  server_.reset();
  std::lock_guard lock(status_mu_);
  // The other fields keep their last values, and no event is sent.
  status_.running = false;
}

}  // namespace drovelith::mcp
