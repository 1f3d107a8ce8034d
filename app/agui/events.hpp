#pragma once
// AG-UI events: the progress of an agent run as the chat page receives it.
//
// An event is a kind (`AgUiEventType`) and a small object of named fields whose members keep
// their insertion order. It is written as one compact JSON object: the member "type" first, then
// the fields flat in insertion order, strings escaped the standard way with non-ASCII text left as
// UTF-8, no white space. That one text is the data of a server-sent event and the payload mirrored
// to the pages, so its form is fixed.
//
// Thread-safety: an event is a plain value. Once built it is not changed, so any number of
// threads may read or write out the same event at once; building one touches only its arguments.

#include <optional>
#include <string>
#include <string_view>

#include "drovelith/support/json_reader.hpp"
#include "drovelith/support/result.hpp"

namespace drovelith::copilot {

// The seventeen kinds of event, in declaration order.
enum class AgUiEventType {
  RunStarted,
  RunFinished,
  TextMessageStart,
  TextMessageContent,
  TextMessageEnd,
  ToolCallStart,
  ToolCallArgs,
  ToolCallEnd,
  ToolCallResult,
  StateSnapshot,  // never built by this program; known to the writer only
  RunError,
  ReasoningStart,
  ReasoningEnd,
  ReasoningMessageStart,
  ReasoningMessageContent,
  ReasoningMessageEnd,
  Custom,  // {"name", "value"}: an event of this program's own (a call waiting for the user)
};

// The upper-case name written as "type", e.g. "TEXT_MESSAGE_CONTENT".
std::string_view event_type_name(AgUiEventType type);

// Why an event could not be written.
struct EventWriteError {
  std::string message;
};

struct AgUiEvent {
  AgUiEventType type = AgUiEventType::RunStarted;
  // Always an object for the events this program builds; members keep insertion order.
  json::Value fields = json::Value::object();

  AgUiEvent() = default;
  explicit AgUiEvent(AgUiEventType t) : type(t) {}
  AgUiEvent(AgUiEventType t, json::Value f) : type(t), fields(std::move(f)) {}

  // Sets member `name` to the string `value`. A name already present keeps its place and takes
  // the new value. REQUIRES: fields is an object.
  AgUiEvent& insert(std::string_view name, std::string value);

  // Builders of the events the agent run sends; fields are inserted in the order of the
  // arguments, every value a JSON string.
  static AgUiEvent run_started(std::string_view thread_id, std::string_view run_id);
  static AgUiEvent run_error(std::string message);
  // role = "assistant" follows the id.
  static AgUiEvent text_message_start(std::string_view message_id);
  static AgUiEvent text_message_end(std::string_view message_id);
  // parentMessageId is written last, and only when given.
  static AgUiEvent tool_call_start(std::string_view tool_call_id, std::string_view tool_call_name,
                                   std::optional<std::string> parent_message_id);
  // `content` is a JSON text carried as a string; role = "tool" comes last.
  static AgUiEvent tool_call_result(std::string message_id, std::string_view tool_call_id, std::string content);
  static AgUiEvent reasoning_start(std::string_view message_id);
  static AgUiEvent reasoning_message_content(std::string_view message_id, std::string_view delta);
  static AgUiEvent reasoning_message_end(std::string_view message_id);
  static AgUiEvent reasoning_end(std::string_view message_id);
  // CUSTOM with `name` and the JSON `value`.
  static AgUiEvent custom(std::string_view name, json::Value value);

  // Appends the event's compact JSON object to `out`. Fails when the fields are not an object;
  // `out` is then left as it was.
  Result<void, EventWriteError> serialize(std::string& out) const;

  // The event's compact JSON object as a new text (see `serialize`).
  Result<std::string, EventWriteError> to_text() const;
};

// Appends `value` to `out` in compact JSON: strings escaped (quotation mark, backslash, control
// characters), other characters as UTF-8. Bytes that are not UTF-8 are written as U+FFFD so that
// the output is always valid JSON.
void write_json_value(const json::Value& value, std::string& out);

}  // namespace drovelith::copilot
