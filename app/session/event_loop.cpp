/*
 * A single coroutine takes messages from a broadcast receiver and awaits each handler to its end
 * before taking the next, so a slow context request delays the messages behind it. Events become
 * page emissions or a status update; requests may emit first and then get a response queued under
 * their own message id. A payload that does not decode, or a context reply that does not come,
 * ends only the handling of that message. The server's mutex is taken anew for each use and
 * released before the loop waits for its next message.
 */
#include "app/session/event_loop.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "app/core/editor_request.hpp"
#include "app/session/connection_status.hpp"
#include "drovelith/ipc/event_type.hpp"
#include "drovelith/ipc/ipc_message.hpp"
#include "drovelith/ipc/response_payload.hpp"

namespace drovelith::app {

namespace asio = boost::asio;

namespace {

// The event is only a trigger, and the context comes from a fresh reply. Without a usable JSON
// reply nothing is emitted.
asio::awaitable<void> refresh_context(std::shared_ptr<AppHandle> app, SharedServer server) {
  ipc::RequestType request = ipc::RequestType::GetCurrentContext{};
  const std::optional<EditorReply> reply =
      co_await request_holding_server(std::move(server), std::move(request), kEventLoopContextTimeoutMs);
  if (!reply) co_return;
  auto parsed = reply_json(*reply);
  if (!parsed.ok() || !parsed->has_value()) co_return;
  // Both dereferences rely on the check above: one for the result, one for the optional value. A
  // reply {"data":{"selectedActors":["A","B"]}} has no count member, so it gives 2 actors with "A"
  // as primary.
  const EditorContext context = context_from_reply_full(context_value_of(**parsed));
  (void)emit_ue_context(*app, context);
}

asio::awaitable<void> handle_event(std::shared_ptr<AppHandle> app, SharedServer server,
                                   const ipc::IPCMessage& message) {
  auto event = ipc::EventType::from_binary(message.payload);
  if (!event) co_return;
  if (const auto* selection = event->get_if<ipc::EventType::SelectionChanged>()) {
    (void)emit_ue_context(*app, context_from_selection(*selection));
  } else if (const auto* status = event->get_if<ipc::EventType::ConnectionStatus>()) {
    // Other status texts change nothing here; the session supervisor reports a lost link.
    if (status->status == "connected") {
      co_await update_ue_connection_status(app, true, status->ue_version, status->project_name);
    }
  } else if (event->get_if<ipc::EventType::ContextChanged>() != nullptr) {
    co_await refresh_context(app, server);
  }
}

// Queues the answer {"status":"ok"} to the request `request_id`, unless the editor is gone.
asio::awaitable<void> answer(SharedServer server, std::string request_id) {
  // The guard lives until the coroutine ends, so the mutex stays held through the send below.
  auto guard = co_await server->async_lock();
  if (!guard) co_return;
  ipc::IPCServer& s = **guard;
  if (!s.is_connected()) co_return;
  std::vector<std::uint8_t> data(kRequestAnswerData.begin(), kRequestAnswerData.end());
  auto built = ipc::IPCMessage::new_response(ipc::ResponsePayload::succeeded(std::move(request_id), std::move(data)));
  if (!built) co_return;
  ipc::IPCMessage response = std::move(built).value();
  // A closed queue (the connection's writer is gone) drops the answer.
  auto queued = co_await s.outgoing_tx.async_send(std::move(response));
  (void)queued;
}

asio::awaitable<void> handle_request(std::shared_ptr<AppHandle> app, SharedServer server,
                                     const ipc::IPCMessage& message) {
  auto request = ipc::RequestType::from_binary(message.payload);
  if (!request) co_return;  // no answer: the plug-in's own wait runs out
  if (const auto* action = request->get_if<ipc::RequestType::QuickMenuAction>()) {
    if (action->auto_open) (void)app->emit(kShowSidebarEvent, json::Value(nullptr));
    // The pages receive the prompt object as JSON text and parse it themselves.
    (void)app->emit(kQuickMenuPromptEvent, json::Value(quick_menu_prompt_json(*action).dump()));
  }
  // Requests without a branch above are answered too, and a failed emission does not alter the
  // answer.
  co_await answer(std::move(server), message.id);
}

}  // namespace

json::Value quick_menu_prompt_json(const ipc::requests::QuickMenuAction& action) {
  json::Value v = json::Value::object();
  v["prompt"] = action.prompt;
  v["promptId"] = action.prompt_id;
  v["category"] = action.category;
  if (action.source_context) {
    const ipc::SourceContext& sc = *action.source_context;
    json::Value source = json::Value::object();
    source["assetPath"] = sc.asset_path;
    source["graphName"] = json::optional_value(sc.graph_name);
    if (sc.node_ids) {
      // A present but empty list stays [], distinct from the null of an absent one.
      json::Value ids = json::Value::array();
      for (const auto& id : *sc.node_ids) ids.push_back(id);
      source["nodeIds"] = std::move(ids);
    } else {
      source["nodeIds"] = nullptr;
    }
    v["sourceContext"] = std::move(source);
  } else {
    v["sourceContext"] = nullptr;
  }
  return v;
}

asio::awaitable<void> run_event_loop(std::shared_ptr<AppHandle> app, SharedServer server) {
  std::optional<ipc::IncomingBroadcast::Receiver> receiver;
  {
    // The block releases the mutex before the loop starts; refresh_context and answer need it
    // again. The receiver belongs to this round's broadcast, since a session reset creates a new
    // one.
    auto guard = co_await server->async_lock();
    if (!guard) co_return;
    receiver.emplace((*guard)->subscribe());
  }
  for (;;) {
    auto item = co_await receiver->async_receive();
    if (!item) {
      // A lagging receiver goes on with the oldest message still kept; closed (or cancelled)
      // ends the loop.
      if (item.error().error == WaitError::lagged) continue;
      co_return;
    }
    // The handlers borrow this message by reference across their awaits, so it must outlive them;
    // awaiting them here ensures that.
    const ipc::IPCMessage message = std::move(item).value();
    switch (message.message_type) {
      case ipc::MessageType::Event:
        co_await handle_event(app, server, message);
        break;
      case ipc::MessageType::Request:
        co_await handle_request(app, server, message);
        break;
      case ipc::MessageType::Response:
        // Answers reach their waiting requests through the pending table, not here.
        break;
    }
  }
}

}  // namespace drovelith::app
