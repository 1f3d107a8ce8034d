#include "app/commands/ue_context.hpp"

#include <optional>
#include <utility>

#include "app/session/connection_status.hpp"
#include "drovelith/ipc/request_type.hpp"
#include "drovelith/ipc/sender.hpp"
#include "drovelith/ipc/waiter.hpp"

namespace drovelith::app {

boost::asio::awaitable<CommandResult> get_ue_context(json::Value, SharedServer server) {
  std::optional<ipc::IPCSender> sender;
  {
    auto guard = co_await server->mutex.async_lock();
    if (!guard) co_return Err{"IPC request failed: " + ipc::cancelled_error().to_string()};
    sender.emplace(server->value.sender());
  }
  ipc::RequestType request = ipc::RequestType::GetCurrentContext{};
  auto reply = co_await sender->send_request(std::move(request), kGetContextTimeoutMs);
  if (!reply.ok()) co_return Err{"IPC request failed: " + reply.error().to_string()};
  const ipc::ResponsePayload& response = reply.value();
  if (!response.success) co_return Err{response.error.value_or("Unknown error")};
  auto text = response.data_text();
  if (!text.ok()) co_return Err{"Failed to parse response data: " + text.error()};
  if (!text->has_value()) co_return json::Value(nullptr);
  auto parsed = json::parse(**text);
  if (!parsed.ok()) co_return Err{"Failed to parse context JSON: " + parsed.error().text()};
  co_return context_from_reply_full(context_value_of(*parsed), ListPrimary::AnyText).to_json();
}

}  // namespace drovelith::app
