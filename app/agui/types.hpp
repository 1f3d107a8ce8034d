#pragma once
// The chat request model: what the chat page posts to the copilot service.
//
// `AgUiRequest` is the AG-UI envelope (a method name, its parameters and an optional chat request
// as its body); `CopilotRequest` is the chat request itself: the conversation (`Message` records
// with their `ToolCall`s), the actions the page offers as tools, the readable context items and a
// few opaque JSON values. The records are only ever read from parsed JSON, with the shared strict
// reader: exact, case-sensitive keys; unknown members ignored; defaults for missing members; the
// array form of a record (its values in field order); the first failure ends the read with one
// text and no partial record.
//
// Thread-safety: plain values, moved rather than shared. A read touches only its argument.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/agui/events.hpp"
#include "drovelith/support/json_reader.hpp"
#include "drovelith/support/result.hpp"

namespace drovelith::copilot {

// The role of a chat message, read from its lower-case name.
enum class MessageRole { User, Assistant, System, Function, Tool, Reasoning };

// "user", "assistant", "system", "function", "tool" or "reasoning".
std::string_view message_role_name(MessageRole role);

// The called function of a tool call; `arguments` is JSON text, kept unparsed.
struct FunctionCall {
  std::string name;
  std::string arguments;

  static const json::Record<FunctionCall>& json_record();
};

// One tool call of an assistant message. `type` is stored as given ("function" in practice).
struct ToolCall {
  std::string id;
  std::optional<std::string> item_id;
  std::string type;
  FunctionCall function;

  static const json::Record<ToolCall>& json_record();
};

// One chat message. An empty `tool_calls` list is not the same as an absent one.
struct Message {
  MessageRole role = MessageRole::User;
  std::string content;
  std::optional<std::string> name;
  std::optional<std::vector<ToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;  // the tool call a tool message answers

  static const json::Record<Message>& json_record();
};

// An action the page offers; the agent offers it to the model as a tool. `parameters` is the
// JSON schema of its arguments, null when not given.
struct ActionDefinition {
  std::string name;
  std::string description;
  json::Value parameters;

  static const json::Record<ActionDefinition>& json_record();
};

// One readable context item the page shares with the agent.
struct ReadableDefinition {
  std::string name;
  std::string description;
  std::string value;

  static const json::Record<ReadableDefinition>& json_record();
};

// The chat request. No field is required: {} reads as a request without messages.
struct CopilotRequest {
  std::vector<Message> messages;         // oldest first
  std::vector<ActionDefinition> actions;  // "actions", or "tools" (not both)
  std::vector<ReadableDefinition> readables;
  std::optional<std::string> thread_id;
  std::optional<std::string> run_id;
  json::Value context;  // when an array, its elements are read as AgUiContext
  json::Value forwarded_props;
  json::Value state;

  static const json::Record<CopilotRequest>& json_record();

  // Reads a request from a parsed value; the failure carries the reader's text, no position.
  static json::ReadResult<CopilotRequest> deserialize(json::Value value);
};

// The AG-UI envelope.
struct AgUiRequest {
  std::string method;
  json::Value params;
  std::optional<CopilotRequest> body;  // null and missing both mean absent

  static const json::Record<AgUiRequest>& json_record();

  static json::ReadResult<AgUiRequest> deserialize(json::Value value);
};

// A /copilot body as read: the AG-UI envelope's method (none for the legacy form, which is a chat
// request itself) and the chat request it carries (the legacy form, or the envelope's body).
struct CopilotBody {
  std::optional<std::string> method;
  std::optional<CopilotRequest> request;
  // The "id" of each element of the request's "messages" as sent ("" where there is none).
  std::vector<std::string> message_ids;
};

// Why a /copilot body does not read: the form that failed and the reader's text.
struct CopilotBodyError {
  enum class Form { Json, Legacy, AgUi };
  Form form = Form::Json;
  std::string text;
};

// Reads a /copilot body: JSON first; an object with a text "method" is the AG-UI envelope, any
// other value the legacy chat request. Pure; any thread.
Result<CopilotBody, CopilotBodyError> read_copilot_body(std::string_view body);

// One AG-UI context entry; `value` is text (often a JSON document, not parsed here).
struct AgUiContext {
  std::string description;
  std::string value;

  static const json::Record<AgUiContext>& json_record();

  static json::ReadResult<AgUiContext> deserialize(json::Value value);
};

}  // namespace drovelith::copilot

template <>
struct drovelith::json::JsonTraits<drovelith::copilot::MessageRole> {
  static const Enum<drovelith::copilot::MessageRole>& json_enum();
};
