/*
 * Sends requests to the editor and takes its replies apart. The two senders differ only in how
 * long the server's mutex stays locked; both take the shared pointer by value, so the server lives
 * on while the coroutine is suspended. Once a caller has unwrapped the optional reply,
 * reply_data_text checks it step by step and reply_json adds the parse on top. No state is kept
 * between calls.
 */
#include "app/core/editor_request.hpp"

#include <utility>

#include "drovelith/ipc/sender.hpp"

namespace drovelith::app {

boost::asio::awaitable<std::optional<EditorReply>> request_holding_server(SharedServer server,
                                                                         ipc::RequestType request,
                                                                         std::uint32_t timeout_ms) {
  // The guard lives in the coroutine's frame, so the mutex is released only after send_request has
  // finished.
  auto guard = co_await server->async_lock();
  if (!guard) co_return std::nullopt;
  co_return co_await (*guard)->send_request(std::move(request), timeout_ms);
}

boost::asio::awaitable<std::optional<EditorReply>> request_through_sender(SharedServer server,
                                                                         ipc::RequestType request,
                                                                         std::uint32_t timeout_ms) {
  // Declared outside the block to outlive the guard: the closing brace frees the mutex before the
  // wait for the answer begins.
  std::optional<ipc::IPCSender> sender;
  {
    auto guard = co_await server->async_lock();
    if (!guard) co_return std::nullopt;
    sender.emplace((*guard)->sender());
  }
  co_return co_await sender->send_request(std::move(request), timeout_ms);
}

Result<std::optional<std::string>, ReplyFailure> reply_data_text(const EditorReply& reply) {
  using Step = ReplyFailure::Step;
  if (!reply.ok()) return Err{ReplyFailure{Step::exchange, reply.error().to_string(), std::nullopt}};
  const ipc::ResponsePayload& response = reply.value();
  if (!response.success) return Err{ReplyFailure{Step::refused, std::string(), response.error}};
  auto text = response.data_text();
  if (!text.ok()) return Err{ReplyFailure{Step::undecodable, std::move(text).error(), std::nullopt}};
  return std::move(text).value();
}

Result<std::optional<json::Value>, ReplyFailure> reply_json(const EditorReply& reply) {
  auto text = reply_data_text(reply);
  if (!text.ok()) return Err{std::move(text).error()};
  // No data is a success without a value, so the parser is not run for it.
  if (!text->has_value()) return std::optional<json::Value>();
  auto parsed = json::parse(**text);
  if (!parsed.ok()) return Err{ReplyFailure{ReplyFailure::Step::unparsable, parsed.error().text(), std::nullopt}};
  return std::optional<json::Value>(std::move(parsed).value());
}

}  // namespace drovelith::app
