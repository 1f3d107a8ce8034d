/*
 * Plays the editor's end of the bridge over one pipe connection, following a scenario that says
 * what to send on connecting and how to answer each kind of request. The loop in run reports each
 * frame through output_ and hands decoded messages to handle, which acknowledges heartbeats or
 * starts a scripted reply as a coroutine of its own. Command lines given to submit_line act on the
 * same state, so replies and heartbeat answers can change while the link is up. Outgoing messages
 * all pass through send, where write_mu_ lets one out at a time.
 */
#include "editor_sim.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <utility>

#include "drovelith/support/uuid.hpp"

namespace drovelith::editor_sim {

namespace asio = boost::asio;

namespace {

// A send that cannot finish within this is reported as failed; the application reads
// continuously, so only a dead peer takes this long.
constexpr auto kSendLimit = std::chrono::seconds(5);

std::vector<std::uint8_t> text_bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Whether the program closed the link. It closes its end when it stops; if a message of ours
// (a heartbeat's acknowledgement, say) was still unread there, the kernel reports a reset instead.
bool ended_by_peer(const ipc::ReceiveFailure& failure) {
  if (failure.kind() == ipc::ReceiveFailure::Kind::Closed) return true;
  return failure.kind() == ipc::ReceiveFailure::Kind::Error &&
         failure.io_error().kind() == ipc::IoErrorKind::ConnectionReset;
}

}  // namespace

// The reader, the writer and answer_heartbeats_ are built from members, not from the moved-from
// parameters, so connection_ and scenario_ must stay declared before them in the class.
EditorSim::EditorSim(asio::any_io_executor ex, std::shared_ptr<ipc::PipeConnection> connection, Scenario scenario,
                     Output output)
    : ex_(std::move(ex)),
      connection_(std::move(connection)),
      scenario_(std::move(scenario)),
      output_(std::move(output)),
      reader_(connection_->reader(), connection_->clock()),
      writer_(connection_->writer(), connection_->clock()),
      answer_heartbeats_(scenario_.answerHeartbeats) {}

// Gives 0 when the link ended by our own quit or by the peer, 1 on any other receive failure. The
// version check is awaited, so it is written before the onConnect commands, whose sends are only
// spawned here.
asio::awaitable<int> EditorSim::run() {
  auto self = shared_from_this();
  if (scenario_.bridgeVersion) {
    auto check = ipc::IPCMessage::new_event(ipc::EventType::VersionCheck{*scenario_.bridgeVersion});
    if (check) co_await send(std::move(*check));
  }
  for (const Command& command : scenario_.onConnect) execute(command);
  for (;;) {
    auto frame = co_await reader_.receive(std::nullopt);
    if (!frame) {
      const bool clean = quitting_ || ended_by_peer(frame.error());
      // A send under way ends (or fails) before: "closed" is the last line, whichever of the two
      // completions the system delivers first.
      { auto sending = co_await write_mu_.async_lock(); }
      output_(json::Value{{"closed", quitting_ ? std::string("quit") : frame.error().message()}});
      co_return clean ? 0 : 1;
    }
    auto message = ipc::IPCMessage::from_binary(*frame);
    if (!message) {
      // A frame that does not decode is reported and skipped; it does not end the session.
      output_(json::Value{{"received", "frame"}, {"undecodable", message.error().message()}});
      continue;
    }
    output_(message_json("received", *message));
    handle(*message);
  }
}

void EditorSim::handle(const ipc::IPCMessage& message) {
  if (message.message_type == ipc::MessageType::Event) {
    auto event = ipc::EventType::from_binary(message.payload);
    if (!event) return;
    if (const auto* beat = event->get_if<ipc::EventType::Heartbeat>(); beat && answer_heartbeats_) {
      auto ack = ipc::IPCMessage::new_event(ipc::EventType::HeartbeatAck{beat->timestamp});
      if (ack) spawn_send(std::move(*ack));
    }
    return;
  }
  if (message.message_type == ipc::MessageType::Request) {
    auto request = ipc::RequestType::from_binary(message.payload);
    if (request) reply(message, *request);
  }
}

// A request kind without a script gets a failure reply naming the kind, so the application is not
// left waiting. Each reply runs in its own coroutine: reading goes on during its delay, and a
// later request with a shorter delay can be answered first.
void EditorSim::reply(const ipc::IPCMessage& request, const ipc::RequestType& payload) {
  const std::string_view kind = request_name(payload);
  ReplyScript script;
  if (auto it = scenario_.replies.find(kind); it != scenario_.replies.end()) {
    script = it->second;
  } else {
    script.success = false;
    script.error = "editor-sim: no reply for " + std::string(kind);
  }
  if (script.noReply) return;
  asio::co_spawn(ex_, play_reply(request.id, std::move(script)), asio::detached);
}

asio::awaitable<void> EditorSim::play_reply(std::string request_id, ReplyScript script) {
  auto self = shared_from_this();
  co_await pause_ms(script.delayMs);
  std::optional<std::string> execution_id;
  if (script.execution) execution_id = script.execution->executionId.value_or("sim-exec-" + new_uuid_v4());
  // A disconnect overrides beforeReply: the completion event is then not sent at all.
  const bool completion_first = script.execution && script.execution->beforeReply && !script.disconnect;
  if (completion_first) co_await send_completion(*execution_id, *script.execution);
  ipc::ResponsePayload response;
  response.request_id = request_id;
  response.success = script.success;
  // The first source present wins: dataText, dataHex, data, then the "started" record of an
  // execution. Hex that cannot be decoded gives empty data, and the reply still goes out.
  if (script.dataText) {
    response.data = text_bytes(*script.dataText);
  } else if (script.dataHex) {
    response.data = hex_bytes(*script.dataHex).value_or(std::vector<std::uint8_t>());
  } else if (script.data) {
    response.data = text_bytes(script.data->dump());
  } else if (execution_id) {
    response.data = text_bytes(json::Value{{"status", "started"}, {"execution_id", *execution_id}}.dump());
  }
  response.error = script.error;
  response.reply_flag = true;
  auto message = ipc::IPCMessage::new_response(std::move(response));
  if (!message) co_return;
  co_await send(std::move(*message));
  // Here the execution's delay only postpones the close. With delayMs 200 and an execution delayMs
  // of 300, the reply goes out after about 200 ms and the link closes about 300 ms after that.
  // Setting quitting_ before close makes run report "quit" and return 0.
  if (script.disconnect) {
    if (script.execution) co_await pause_ms(script.execution->delayMs);
    quitting_ = true;
    connection_->close();
    co_return;
  }
  if (!execution_id || completion_first) co_return;
  co_await send_completion(*execution_id, *script.execution);
}

asio::awaitable<void> EditorSim::send_completion(std::string execution_id, ExecutionScript execution) {
  co_await pause_ms(execution.delayMs);
  auto done = ipc::IPCMessage::new_event(ipc::EventType::PythonExecutionCompleted{
      std::move(execution_id), execution.success, execution.output, execution.error});
  if (done) co_await send(std::move(*done));
}

// The timer's error goes into ec and is ignored, so a cancelled wait returns early instead of
// throwing into the reply.
asio::awaitable<void> EditorSim::pause_ms(std::uint32_t ms) {
  if (ms == 0) co_return;
  asio::steady_timer timer(ex_, std::chrono::milliseconds(ms));
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The lock is held until the "sent" line is out, so those lines keep the order of the writes. A
// failed write is reported but neither retried nor passed on to the caller.
asio::awaitable<void> EditorSim::send(ipc::IPCMessage message) {
  auto self = shared_from_this();
  auto lock = co_await write_mu_.async_lock();
  if (!lock) co_return;
  const auto bytes = message.encode();
  auto sent = co_await writer_.send(bytes, kSendLimit);
  if (!sent) {
    report_error(sent.error().message());
    co_return;
  }
  output_(message_json("sent", message));
}

void EditorSim::spawn_send(ipc::IPCMessage message) { asio::co_spawn(ex_, send(std::move(message)), asio::detached); }

// Blank lines are ignored. Only a JSON object with a "reply" key goes to set_reply; everything
// else, malformed JSON included, goes to parse_command, whose error is reported.
void EditorSim::submit_line(std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
  if (auto value = json::parse(line); value && value->is_object() && value->contains("reply")) {
    set_reply(*value);
    return;
  }
  auto command = parse_command(line);
  if (!command) {
    report_error(command.error());
    return;
  }
  execute(*command);
}

// Sends are spawned, so this returns before they are written; a Quit right after a send may close
// the link first.
void EditorSim::execute(const Command& command) {
  if (const auto* e = std::get_if<SendEvent>(&command)) {
    auto message = ipc::IPCMessage::new_event(e->event);
    if (message) spawn_send(std::move(*message));
  } else if (const auto* q = std::get_if<SendQuickMenu>(&command)) {
    auto message = ipc::IPCMessage::new_request(q->action);
    if (message) spawn_send(std::move(*message));
  } else if (const auto* h = std::get_if<SetAnswerHeartbeats>(&command)) {
    answer_heartbeats_ = h->answer;
  } else if (std::holds_alternative<Quit>(command)) {
    quitting_ = true;
    connection_->close();
  }
}

// The caller must have checked that "reply" is present, as submit_line does. A new script replaces
// the old one for later requests; replies already started keep their own copy.
void EditorSim::set_reply(const json::Value& command) {
  const json::Value& kind = command["reply"];
  auto with = command.find("with");
  if (!kind.is_string() || with == command.end()) {
    report_error("a reply command is {\"reply\": <request kind>, \"with\": <reply>}");
    return;
  }
  auto reply = reply_from_json(kind.get_ref<const std::string&>(), *with);
  if (!reply) {
    report_error("reply" + reply.error());
    return;
  }
  scenario_.replies.insert_or_assign(kind.get<std::string>(), std::move(*reply));
  output_(json::Value{{"replySet", kind}});
}

void EditorSim::report_error(std::string text) { output_(json::Value{{"error", std::move(text)}}); }

}  // namespace drovelith::editor_sim
