/*
 * Runs a `py` command as a chain of small steps, each giving either a value or a finished error
 * text, and execute_ue_command stops at the first error. A step that needs the connection record
 * or the server locks it inside its own helper coroutine, so the guard is gone before the next
 * step begins. The event receiver and the clock pointer taken while subscribing are carried past
 * the request and used by the wait loop without the server's lock. The wait loop runs only when
 * the reply names an execution id; otherwise the reply alone settles the result.
 */
#include "app/commands/python.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include "drovelith/ipc/event_type.hpp"
#include "drovelith/ipc/ipc_message.hpp"
#include "drovelith/ipc/request_type.hpp"
#include "drovelith/ipc/server.hpp"
#include "drovelith/ipc/waiter.hpp"
#include "drovelith/support/text.hpp"
#include "drovelith/support/utf8.hpp"

namespace drovelith::app {

namespace asio = boost::asio;

namespace {

// The fallback applies only when the output is absent: nullopt gives "No output", while a present
// but empty string stays empty.
std::string completion_text(const std::optional<std::string>& output) {
  json::Value v = json::Value::object();
  v["success"] = true;
  v["output"] = output.value_or("No output");
  return v.dump();
}

}  // namespace

std::vector<std::string> split_command_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    // Decoding only finds the character and its length. The bytes appended below come from the
    // input itself, so malformed bytes reach the word unchanged.
    const auto [c, len] = decode_utf8_lossy_at(text, i);
    if (is_white_space(c)) {
      if (in_word) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // collected.
      word.clear();
      in_word = false;
    } else {
      word.append(text.substr(i, len));
      in_word = true;
    }
    i += len;
  }
  // The last word has no white space after it to trigger the push in the loop.
  if (in_word) words.push_back(std::move(word));
  return words;
}

Result<PythonModuleCall, std::string> parse_py_command(std::string_view command) {
  std::vector<std::string> words = split_command_words(command);
  if (words.empty()) return Err{std::string("Empty command")};
  // The comparison is exact and case-sensitive, so "PY" is rejected as an unsupported type.
  if (words[0] != "py") {
    return Err{"Unsupported command type: " + words[0] + ". Only 'py' commands are supported."};
  }
  if (words.size() < 2) return Err{std::string("Missing Python script name")};
  PythonModuleCall call;
  call.module = words[1];
  constexpr std::string_view kSuffix = ".py";
  // The size test comes first because the subtraction would wrap around for names shorter than the
  // suffix. "tool.py.py" shrinks from 10 bytes to 7 and then to 4, leaving "tool".
  while (call.module.size() >= kSuffix.size() &&
         std::string_view(call.module).substr(call.module.size() - kSuffix.size()) == kSuffix) {
    call.module.resize(call.module.size() - kSuffix.size());
  }
  // Starting from an explicit array makes a command without arguments yield "[]". Words are not
  // converted, so `py a.py x 1` yields ["x","1"].
  json::Value list = json::Value::array();
  for (std::size_t i = 2; i < words.size(); ++i) list.push_back(words[i]);
  call.args_json = list.dump();
  return call;
}

namespace {

// The steps of execute_ue_command, in the order it takes them.

asio::awaitable<bool> ue_connected(const SharedUEInfo& ueInfo) {
  // Stays false when the read lock cannot be obtained, so that case is reported as not connected
  // too.
  bool connected = false;
  {
    auto guard = co_await ueInfo->async_read();
    if (guard) connected = (*guard)->connected;
  }
  co_return connected;
}

// The editor's events, subscribed to before the request goes out, and the bridge's clock.
struct EventSubscription {
  ipc::IncomingBroadcast::Receiver events;
  const SteadyClock* clock;
};

asio::awaitable<Result<EventSubscription, std::string>> subscribe_to_events(const SharedServer& server) {
  auto guard = co_await server->async_lock();
  if (!guard) co_return Err{"IPC request failed: " + ipc::cancelled_error().debug()};
  co_return EventSubscription{(*guard)->subscribe(), &(*guard)->clock()};
}

// Asks the editor to run `call`; a reply that reports failure becomes its error text.
asio::awaitable<Result<ipc::ResponsePayload, std::string>> request_module_run(const SharedServer& server,
                                                                              const PythonModuleCall& call) {
  // An optional lets the reply be filled in under the lock and examined after the guard is
  // released.
  std::optional<Result<ipc::ResponsePayload, ipc::IPCError>> reply;
  {
    auto guard = co_await server->async_lock();
    if (!guard) co_return Err{"IPC request failed: " + ipc::cancelled_error().debug()};
    ipc::RequestType request = ipc::RequestType::ExecutePythonModule{call.module, "main", call.args_json};
    reply.emplace(co_await (*guard)->send_request(std::move(request), kExecuteModuleTimeoutMs));
  }
  // A failed exchange gets the "IPC request failed" prefix, while a reply that reports failure
  // passes on the editor's own text without it.
  if (!reply->ok()) co_return Err{"IPC request failed: " + reply->error().debug()};
  ipc::ResponsePayload response = std::move(*reply).value();
  if (!response.success) co_return Err{response.error.value_or("Unknown error")};
  co_return response;
}

// What the reply's data says: the command's result when the run is over already, otherwise
// the execution to wait for.
struct ModuleReply {
  std::optional<CommandResult> finished;
  std::string execution_id;
};

ModuleReply finished_with(CommandResult result) {
  ModuleReply reply;
  reply.finished.emplace(std::move(result));
  return reply;
}

// Checks run from the outside in: decodable text, text present, valid JSON, a string `status`,
// then a string `execution_id` for "started". Each failure ends the command with its own text.
ModuleReply read_module_reply(const ipc::ResponsePayload& response) {
  auto text = response.data_text();
  if (!text.ok()) return finished_with(Err{"Failed to parse response: " + text.error()});
  if (!text->has_value()) return finished_with(Err{std::string("Empty response data")});
  const std::string& body = **text;
  auto parsed = json::parse(body);
  if (!parsed.ok()) return finished_with(Err{"Failed to parse response JSON: " + parsed.error().text()});
  const json::Value& value = *parsed;
  const json::Value* status = nullptr;
  if (value.is_object()) {
    if (auto it = value.find("status"); it != value.end() && it->is_string()) status = &*it;
  }
  if (status == nullptr) return finished_with(Err{std::string("Missing status field in response")});
  const std::string& status_text = status->get_ref<const std::string&>();
  // Wraps the whole reply text as one JSON string; the parsed object served only to read the
  // status.
  if (status_text == "success") return finished_with(json::Value(body));
  if (status_text != "started") return finished_with(Err{"Unexpected status: " + status_text});
  auto id_member = value.find("execution_id");
  if (id_member == value.end() || !id_member->is_string()) {
    return finished_with(Err{std::string("Missing execution_id in response")});
  }
  ModuleReply started;
  started.execution_id = id_member->get<std::string>();
  return started;
}

// The text for an event receive that yielded nothing.
std::string receive_failure_text(const BroadcastError& failure, const std::string& timeout_text) {
  // would_block comes from the non-waiting receive after the deadline and timed_out from the timed
  // one. Both mean that the time is used up, so they share a text.
  switch (failure.error) {
    case WaitError::timed_out:
    case WaitError::would_block:
      return timeout_text;
    case WaitError::lagged:
      return "Event receiver error: channel lagged by " + std::to_string(failure.missed);
    case WaitError::closed:
      return std::string("Event receiver error: channel closed");
    case WaitError::aborted:
      return "Event receiver error: " + std::string(wait_error_text(failure.error));
  }
  return timeout_text;
}

// Waits for the completion event of `execution_id` until `timeout_secs` have passed.
asio::awaitable<CommandResult> await_completion(ipc::IncomingBroadcast::Receiver& events, const SteadyClock& clock,
                                                const std::string& execution_id, std::uint32_t timeout_secs) {
  // Fixed once, before the loop, so unrelated events cannot prolong the wait: with 60 s, an event
  // for another run at 50 s leaves 10 s.
  const SteadyClock::time_point deadline = clock.deadline_after(std::chrono::seconds(timeout_secs));
  const std::string timeout_text = "Python execution timeout after " + std::to_string(timeout_secs) + "s";
  for (;;) {
    std::optional<Result<ipc::IPCMessage, BroadcastError>> item;
    const SteadyClock::time_point now = clock.now();
    if (now >= deadline) {
      // Past the deadline only what is already waiting counts.
      item.emplace(events.try_receive());
    } else {
      item.emplace(co_await events.async_receive_for(deadline - now));
    }
    if (!item->ok()) co_return Err{receive_failure_text(item->error(), timeout_text)};
    const ipc::IPCMessage& message = item->value();
    // Other message types, undecodable payloads, other events and other execution ids are skipped,
    // and the loop then works out the remaining time anew.
    if (message.message_type != ipc::MessageType::Event) continue;
    auto event = ipc::EventType::from_binary(message.payload);
    if (!event) continue;
    const auto* done = event->get_if<ipc::EventType::PythonExecutionCompleted>();
    if (done == nullptr || done->execution_id != execution_id) continue;
    if (done->success) co_return json::Value(completion_text(done->output));
    co_return Err{done->error.value_or("Unknown error")};
  }
}

}  // namespace

asio::awaitable<CommandResult> execute_ue_command(std::string command, std::optional<std::uint32_t> timeout,
                                                  SharedServer server, SharedUEInfo ueInfo) {
  // Checked before parsing, so a malformed command sent while disconnected gets the not-connected
  // text and not a parse error.
  if (!co_await ue_connected(ueInfo)) co_return Err{std::string(kUENotConnectedText)};
  const std::uint32_t timeout_secs = timeout.value_or(kDefaultExecutionTimeoutSecs);

  auto call = parse_py_command(command);
  if (!call) co_return Err{std::move(call).error()};

  // Subscribe first, so that a completion that arrives right after the reply is kept.
  auto subscription = co_await subscribe_to_events(server);
  if (!subscription) co_return Err{std::move(subscription).error()};
  // The helpers take `call` and the subscription by reference, so both must stay in this
  // coroutine's frame until the awaited helper has finished.
  auto response = co_await request_module_run(server, *call);
  if (!response) co_return Err{std::move(response).error()};
  ModuleReply reply = read_module_reply(*response);
  if (reply.finished) co_return std::move(*reply.finished);
  co_return co_await await_completion(subscription->events, *subscription->clock, reply.execution_id, timeout_secs);
}

}  // namespace drovelith::app
