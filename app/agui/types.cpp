#include "app/agui/types.hpp"

#include <array>

namespace drovelith::copilot {

using json::Presence;

namespace {

constexpr std::array<std::string_view, 6> kRoleNames = {"user", "assistant", "system", "function", "tool", "reasoning"};

}  // namespace

std::string_view message_role_name(MessageRole role) { return kRoleNames[static_cast<std::size_t>(role)]; }

// Presence::Defaulted marks the fields an array form may leave off; Presence::Optional ones take
// their default only when a member is missing from the object form.

const json::Record<FunctionCall>& FunctionCall::json_record() {
  static const auto rec = json::record<FunctionCall>("FunctionCall", {
      json::field({"name"}, &FunctionCall::name),
      json::field({"arguments"}, &FunctionCall::arguments),
  });
  return rec;
}

const json::Record<ToolCall>& ToolCall::json_record() {
  static const auto rec = json::record<ToolCall>("ToolCall", {
      json::field({"id"}, &ToolCall::id),
      json::field({"itemId"}, &ToolCall::item_id, Presence::Optional),
      json::field({"type"}, &ToolCall::type),
      json::field({"function"}, &ToolCall::function),
  });
  return rec;
}

const json::Record<Message>& Message::json_record() {
  static const auto rec = json::record<Message>("Message", {
      json::field({"role"}, &Message::role),
      json::field({"content"}, &Message::content, Presence::Defaulted),
      json::field({"name"}, &Message::name, Presence::Optional),
      json::field({"toolCalls"}, &Message::tool_calls, Presence::Optional),
      json::field({"toolCallId"}, &Message::tool_call_id, Presence::Optional),
  });
  return rec;
}

const json::Record<ActionDefinition>& ActionDefinition::json_record() {
  static const auto rec = json::record<ActionDefinition>("ActionDefinition", {
      json::field({"name"}, &ActionDefinition::name),
      json::field({"description"}, &ActionDefinition::description),
      json::field({"parameters"}, &ActionDefinition::parameters, Presence::Defaulted),
  });
  return rec;
}

const json::Record<ReadableDefinition>& ReadableDefinition::json_record() {
  static const auto rec = json::record<ReadableDefinition>("ReadableDefinition", {
      json::field({"name"}, &ReadableDefinition::name, Presence::Defaulted),
      json::field({"description"}, &ReadableDefinition::description),
      json::field({"value"}, &ReadableDefinition::value),
  });
  return rec;
}

const json::Record<CopilotRequest>& CopilotRequest::json_record() {
  static const auto rec = json::record<CopilotRequest>("CopilotRequest", {
      json::field({"messages"}, &CopilotRequest::messages, Presence::Defaulted),
      json::field({"actions", "tools"}, &CopilotRequest::actions, Presence::Defaulted),
      json::field({"readables"}, &CopilotRequest::readables, Presence::Defaulted),
      json::field({"threadId"}, &CopilotRequest::thread_id, Presence::Defaulted),
      json::field({"runId"}, &CopilotRequest::run_id, Presence::Defaulted),
      json::field({"context"}, &CopilotRequest::context, Presence::Defaulted),
      json::field({"forwardedProps"}, &CopilotRequest::forwarded_props, Presence::Defaulted),
      json::field({"state"}, &CopilotRequest::state, Presence::Defaulted),
  });
  return rec;
}

const json::Record<AgUiRequest>& AgUiRequest::json_record() {
  static const auto rec = json::record<AgUiRequest>("AgUiRequest", {
      json::field({"method"}, &AgUiRequest::method),
      json::field({"params"}, &AgUiRequest::params, Presence::Defaulted),
      json::field({"body"}, &AgUiRequest::body, Presence::Defaulted),
  });
  return rec;
}

const json::Record<AgUiContext>& AgUiContext::json_record() {
  static const auto rec = json::record<AgUiContext>("AgUiContext", {
      json::field({"description"}, &AgUiContext::description),
      json::field({"value"}, &AgUiContext::value),
  });
  return rec;
}

json::ReadResult<CopilotRequest> CopilotRequest::deserialize(json::Value value) {
  return json::from_value<CopilotRequest>(value);
}

json::ReadResult<AgUiRequest> AgUiRequest::deserialize(json::Value value) {
  return json::from_value<AgUiRequest>(value);
}

json::ReadResult<AgUiContext> AgUiContext::deserialize(json::Value value) {
  return json::from_value<AgUiContext>(value);
}

namespace {

// The "id" of each element of the request's "messages" ("" where there is none).
std::vector<std::string> message_ids_of(const json::Value& request) {
  std::vector<std::string> out;
  if (!request.is_object()) return out;
  auto messages = request.find("messages");
  if (messages == request.end() || !messages->is_array()) return out;
  for (const auto& m : *messages) {
    std::string id;
    if (m.is_object()) {
      auto it = m.find("id");
      if (it != m.end() && it->is_string()) id = it->get<std::string>();
    }
    out.push_back(std::move(id));
  }
  return out;
}

}  // namespace

Result<CopilotBody, CopilotBodyError> read_copilot_body(std::string_view body) {
  using Form = CopilotBodyError::Form;
  auto value = json::parse(body);
  if (!value.ok()) return Err{CopilotBodyError{Form::Json, value.error().text()}};
  const bool envelope = value->is_object() && value->contains("method") && (*value)["method"].is_string();
  if (!envelope) {
    std::vector<std::string> ids = message_ids_of(*value);
    auto request = CopilotRequest::deserialize(std::move(*value));
    if (!request.ok()) return Err{CopilotBodyError{Form::Legacy, request.error().text()}};
    return CopilotBody{std::nullopt, std::move(request).value(), std::move(ids)};
  }
  std::vector<std::string> ids;
  if (auto body_value = value->find("body"); body_value != value->end()) ids = message_ids_of(*body_value);
  auto request = AgUiRequest::deserialize(std::move(*value));
  if (!request.ok()) return Err{CopilotBodyError{Form::AgUi, request.error().text()}};
  return CopilotBody{std::move(request->method), std::move(request->body), std::move(ids)};
}

}  // namespace drovelith::copilot

const drovelith::json::Enum<drovelith::copilot::MessageRole>&
drovelith::json::JsonTraits<drovelith::copilot::MessageRole>::json_enum() {
  using drovelith::copilot::MessageRole;
  static const Enum<MessageRole> e{
      {drovelith::copilot::kRoleNames.begin(), drovelith::copilot::kRoleNames.end()},
      {MessageRole::User, MessageRole::Assistant, MessageRole::System, MessageRole::Function, MessageRole::Tool,
       MessageRole::Reasoning},
  };
  return e;
}
