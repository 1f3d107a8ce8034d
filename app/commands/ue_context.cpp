/*
 * Sends one context request to the editor and turns the answer into a JSON value or an error text.
 * Control passes through the exchange, then reply_json, then context_from_reply_full, and leaves
 * early at the first stage that fails. A decoding failure goes through failure_text, which picks
 * its wording by the step that failed.
 */
#include "app/commands/ue_context.hpp"

#include <optional>
#include <utility>

#include "app/core/editor_request.hpp"
#include "app/session/connection_status.hpp"
#include "drovelith/ipc/request_type.hpp"
#include "drovelith/ipc/sender.hpp"
#include "drovelith/ipc/waiter.hpp"

namespace drovelith::app {

namespace {

// The command's own wording of each failed step.
std::string failure_text(const ReplyFailure& failure) {
  switch (failure.step) {
    case ReplyFailure::Step::exchange:
      return "IPC request failed: " + failure.text;
    case ReplyFailure::Step::refused:
      return failure.editor_error.value_or("Unknown error");
    case ReplyFailure::Step::undecodable:
      return "Failed to parse response data: " + failure.text;
    case ReplyFailure::Step::unparsable:
      break;
  }
  return "Failed to parse context JSON: " + failure.text;
}

}  // namespace

boost::asio::awaitable<CommandResult> get_ue_context(SharedServer server) {
  ipc::RequestType request = ipc::RequestType::GetCurrentContext{};
  const std::optional<EditorReply> reply =
      co_await request_through_sender(std::move(server), std::move(request), kGetContextTimeoutMs);
  // No reply object exists when the wait was cancelled, so the failure is built here with the same
  // prefix as a failed exchange.
  if (!reply) co_return Err{"IPC request failed: " + ipc::cancelled_error().to_string()};
  auto parsed = reply_json(*reply);
  if (!parsed.ok()) co_return Err{failure_text(parsed.error())};
  if (!parsed->has_value()) co_return json::Value(nullptr);
  // The first star reaches the optional inside `parsed` and the second its JSON value, so both
  // checks above must come first.
  co_return context_from_reply_full(context_value_of(**parsed), ListPrimary::AnyText).to_json();
}

}  // namespace drovelith::app
