#pragma once
// The JSON forms editor-sim speaks on its standard input and output: every bridge payload as a
// JSON object whose keys are the payload's wire field names (snake_case, as the editor's events
// use them), and the commands a test or a person types.
//
// Output lines (one JSON object each, see README.md):
//   {"received":"Event","id":…,"timestamp":…,"event":"Heartbeat","data":{"timestamp":…}}
//   {"received":"Request","id":…,"timestamp":…,"request":"GetCurrentContext","data":{}}
//   {"received":"Response","id":…,"timestamp":…,"response":{"request_id":…,"success":…,…}}
// and the same with "sent" for what editor-sim writes.
//
// Commands (one JSON object per line), exactly one of:
//   {"event":"SelectionChanged", <the event's fields>}   send that event
//   {"quickMenu":{<QuickMenuAction's fields>}}            send a QuickMenuAction request
//   {"answerHeartbeats":false}                            stop (or resume) answering heartbeats
//   {"quit":true}                                         close the connection and exit
// Event and request fields missing from a command take their empty value (absent, "", 0, false).
//
// Pure functions over values; thread-compatible.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "drovelith/ipc/event_type.hpp"
#include "drovelith/ipc/ipc_message.hpp"
#include "drovelith/ipc/request_type.hpp"
#include "drovelith/ipc/response_payload.hpp"
#include "drovelith/support/json_reader.hpp"
#include "drovelith/support/result.hpp"

namespace drovelith::editor_sim {

// The variant names: "Heartbeat", "GetCurrentContext".
std::string_view event_name(const ipc::EventType& event);
std::string_view request_name(const ipc::RequestType& request);
// The index of the request variant called `name`, if there is one.
std::optional<std::size_t> request_index(std::string_view name);
// All request names, in index order.
const std::vector<std::string_view>& request_names();

// A payload's fields as a JSON object.
json::Value event_json(const ipc::EventType& event);
json::Value request_json(const ipc::RequestType& request);
// `data` as text when it is UTF-8, else as "data_hex".
json::Value response_json(const ipc::ResponsePayload& response);

// The output line for a message received or sent: `direction` is "received" or "sent". A
// payload that does not decode is shown with its decode error under "undecodable".
json::Value message_json(std::string_view direction, const ipc::IPCMessage& message);

// Reads the event called `name` from the fields of `fields` (other members are skipped).
json::ReadResult<ipc::EventType> event_from_json(std::string_view name, const json::Value& fields);
json::ReadResult<ipc::RequestType::QuickMenuAction> quick_menu_from_json(const json::Value& fields);

struct SendEvent {
  ipc::EventType event;
};
struct SendQuickMenu {
  ipc::RequestType::QuickMenuAction action;
};
struct SetAnswerHeartbeats {
  bool answer = true;
};
struct Quit {};
using Command = std::variant<SendEvent, SendQuickMenu, SetAnswerHeartbeats, Quit>;

// Reads one command line; the error is a short text for the {"error": …} output line.
Result<Command, std::string> parse_command(std::string_view line);
// The same from a parsed value (the scenario's onConnect list).
Result<Command, std::string> command_from_json(const json::Value& value);

}  // namespace drovelith::editor_sim
