#include "sim_json.hpp"

#include <array>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "drovelith/ipc/message_type.hpp"
#include "drovelith/support/utf8.hpp"

namespace drovelith::editor_sim {

namespace ev = ipc::events;
namespace rq = ipc::requests;

// ---------------------------------------------------------------------------------------------
// One table per payload record: its name and its fields (wire name, member) in wire order. The
// writer and the reader both work from it.

template <class T, class M>
struct FieldRef {
  const char* name;
  M T::*member;
};
template <class T, class M>
constexpr FieldRef<T, M> f(const char* name, M T::*member) {
  return {name, member};
}

template <class T>
struct Fields;

#define DROVELITH_SIM_FIELDS(Type, Name, ...)                      \
  template <>                                                      \
  struct Fields<Type> {                                            \
    using T = Type;                                                \
    static constexpr const char* type_name = Name;                 \
    static constexpr auto list() { return std::make_tuple(__VA_ARGS__); } \
  };

DROVELITH_SIM_FIELDS(ipc::BlueprintNode, "BlueprintNode", f("id", &T::id), f("name", &T::name), f("class", &T::class_name))
DROVELITH_SIM_FIELDS(ipc::SourceContext, "SourceContext", f("asset_path", &T::asset_path),
                     f("graph_name", &T::graph_name), f("node_ids", &T::node_ids))

DROVELITH_SIM_FIELDS(ev::SelectionChanged, "SelectionChanged", f("editor_mode", &T::editor_mode),
                     f("active_window", &T::active_window), f("selected_actor_count", &T::selected_actor_count),
                     f("primary_actor", &T::primary_actor), f("selected_asset_count", &T::selected_asset_count),
                     f("primary_asset", &T::primary_asset), f("active_blueprint_path", &T::active_blueprint_path),
                     f("active_blueprint_name", &T::active_blueprint_name),
                     f("active_graph_name", &T::active_graph_name),
                     f("selected_node_count", &T::selected_node_count), f("primary_node", &T::primary_node))
DROVELITH_SIM_FIELDS(ev::BlueprintCompiled, "BlueprintCompiled", f("blueprint_path", &T::blueprint_path),
                     f("success", &T::success), f("errors", &T::errors))
DROVELITH_SIM_FIELDS(ev::ConnectionStatus, "ConnectionStatus", f("status", &T::status),
                     f("ue_version", &T::ue_version), f("project_name", &T::project_name))
DROVELITH_SIM_FIELDS(ev::ContextChanged, "ContextChanged", f("asset_path", &T::asset_path),
                     f("asset_name", &T::asset_name), f("asset_class", &T::asset_class),
                     f("editor_type", &T::editor_type))
DROVELITH_SIM_FIELDS(ev::PythonExecutionCompleted, "PythonExecutionCompleted", f("execution_id", &T::execution_id),
                     f("success", &T::success), f("output", &T::output), f("error", &T::error))
DROVELITH_SIM_FIELDS(ev::SkillsPathUpdated, "SkillsPathUpdated", f("path", &T::path))
DROVELITH_SIM_FIELDS(ev::ConfigUpdated, "ConfigUpdated", f("config_type", &T::config_type))
DROVELITH_SIM_FIELDS(ev::Heartbeat, "Heartbeat", f("timestamp", &T::timestamp))
DROVELITH_SIM_FIELDS(ev::HeartbeatAck, "HeartbeatAck", f("request_timestamp", &T::request_timestamp))
DROVELITH_SIM_FIELDS(ev::VersionCheck, "VersionCheck", f("bridge_version", &T::bridge_version))
DROVELITH_SIM_FIELDS(ev::VersionCheckResult, "VersionCheckResult", f("compatible", &T::compatible),
                     f("min_version", &T::min_version), f("message", &T::message))

DROVELITH_SIM_FIELDS(rq::ExecutePythonModule, "ExecutePythonModule", f("module", &T::module),
                     f("function", &T::function), f("args", &T::args))
template <>
struct Fields<rq::GetCurrentContext> {
  static constexpr const char* type_name = "GetCurrentContext";
  static constexpr auto list() { return std::tuple<>(); }
};
DROVELITH_SIM_FIELDS(rq::SelectBlueprintNodes, "SelectBlueprintNodes", f("nodes", &T::nodes))
DROVELITH_SIM_FIELDS(rq::SearchNodeTemplates, "SearchNodeTemplates", f("query", &T::query), f("limit", &T::limit))
DROVELITH_SIM_FIELDS(rq::SearchBlueprintNodes, "SearchBlueprintNodes", f("query", &T::query), f("limit", &T::limit))
DROVELITH_SIM_FIELDS(rq::SearchUESkills, "SearchUESkills", f("query", &T::query), f("limit", &T::limit))
DROVELITH_SIM_FIELDS(rq::LoadSkillRules, "LoadSkillRules", f("modules", &T::modules))
DROVELITH_SIM_FIELDS(rq::ExecuteBlueprintOperations, "ExecuteBlueprintOperations",
                     f("blueprint_path", &T::blueprint_path), f("graph_name", &T::graph_name),
                     f("operations", &T::operations))
DROVELITH_SIM_FIELDS(rq::ExecutePythonCode, "ExecutePythonCode", f("code", &T::code), f("timeout", &T::timeout),
                     f("log_level", &T::log_level))
DROVELITH_SIM_FIELDS(rq::ExecuteCommand, "ExecuteCommand", f("cmd", &T::cmd), f("args", &T::args))
DROVELITH_SIM_FIELDS(rq::QuickMenuAction, "QuickMenuAction", f("prompt", &T::prompt), f("prompt_id", &T::prompt_id),
                     f("category", &T::category), f("auto_open", &T::auto_open),
                     f("source_context", &T::source_context))

#undef DROVELITH_SIM_FIELDS

template <class T, class = void>
struct HasFields : std::false_type {};
template <class T>
struct HasFields<T, std::void_t<decltype(Fields<T>::type_name)>> : std::true_type {};

// The reader's table for T, built once from its field list. Every field may be left out.
template <class T>
const json::Record<T>& record_of() {
  static const json::Record<T> rec = [] {
    std::vector<json::Field<T>> fields;
    std::apply([&](auto... ref) { (fields.push_back(json::field<T>({ref.name}, ref.member, json::Presence::Defaulted)), ...); },
               Fields<T>::list());
    return json::record<T>(Fields<T>::type_name, std::move(fields));
  }();
  return rec;
}

}  // namespace drovelith::editor_sim

namespace drovelith::json {
// Payload records read through their field tables.
template <class T>
struct Reader<T, std::enable_if_t<editor_sim::HasFields<T>::value>> {
  static Status read(Source& src, T& out) { return read_record(src, editor_sim::record_of<T>(), out); }
};
}  // namespace drovelith::json

namespace drovelith::editor_sim {

namespace {

json::Value value_json(const std::string& s) { return s; }
json::Value value_json(bool b) { return b; }
json::Value value_json(std::uint32_t n) { return n; }
json::Value value_json(std::uint64_t n) { return n; }
template <class T>
json::Value value_json(const std::optional<T>& o);
template <class T>
json::Value value_json(const std::vector<T>& v);
template <class T, std::enable_if_t<HasFields<T>::value, int> = 0>
json::Value value_json(const T& record);

template <class T>
json::Value value_json(const std::optional<T>& o) {
  return o ? value_json(*o) : json::Value(nullptr);
}
template <class T>
json::Value value_json(const std::vector<T>& v) {
  json::Value a = json::Value::array();
  for (const auto& x : v) a.push_back(value_json(x));
  return a;
}
template <class T, std::enable_if_t<HasFields<T>::value, int>>
json::Value value_json(const T& record) {
  json::Value o = json::Value::object();
  std::apply([&](auto... ref) { ((o[ref.name] = value_json(record.*(ref.member))), ...); }, Fields<T>::list());
  return o;
}

template <class Variant, std::size_t... I>
std::vector<std::string_view> names_of(std::index_sequence<I...>) {
  return {Fields<std::variant_alternative_t<I, Variant>>::type_name...};
}

const std::vector<std::string_view>& event_names() {
  static const auto names =
      names_of<ipc::EventType::Variant>(std::make_index_sequence<std::variant_size_v<ipc::EventType::Variant>>());
  return names;
}

template <std::size_t I>
json::ReadResult<ipc::EventType> read_event_at(const json::Value& v) {
  auto r = json::from_value<std::variant_alternative_t<I, ipc::EventType::Variant>>(v);
  if (!r) return Err{std::move(r).error()};
  return ipc::EventType(std::move(*r));
}

template <std::size_t... I>
json::ReadResult<ipc::EventType> read_event(std::size_t index, const json::Value& v, std::index_sequence<I...>) {
  using Fn = json::ReadResult<ipc::EventType> (*)(const json::Value&);
  static constexpr std::array<Fn, sizeof...(I)> readers{&read_event_at<I>...};
  return readers[index](v);
}

struct Envelope {
  std::optional<std::string> event;
  std::optional<json::Value> quickMenu;
  std::optional<bool> answerHeartbeats;
  std::optional<bool> quit;

  static const json::Record<Envelope>& json_record() {
    static const auto rec = json::record<Envelope>(
        "Command", {
                       json::field({"event"}, &Envelope::event, json::Presence::Optional),
                       json::field({"quickMenu"}, &Envelope::quickMenu, json::Presence::Optional),
                       json::field({"answerHeartbeats"}, &Envelope::answerHeartbeats, json::Presence::Optional),
                       json::field({"quit"}, &Envelope::quit, json::Presence::Optional),
                   });
    return rec;
  }
};

}  // namespace

std::string_view event_name(const ipc::EventType& event) { return event_names()[event.index()]; }

const std::vector<std::string_view>& request_names() {
  static const auto names =
      names_of<ipc::RequestType::Variant>(std::make_index_sequence<std::variant_size_v<ipc::RequestType::Variant>>());
  return names;
}

std::string_view request_name(const ipc::RequestType& request) { return request_names()[request.index()]; }

std::optional<std::size_t> request_index(std::string_view name) {
  const auto& names = request_names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

json::Value event_json(const ipc::EventType& event) {
  return std::visit([](const auto& v) { return value_json(v); }, event.value);
}

json::Value request_json(const ipc::RequestType& request) {
  return std::visit(
      [](const auto& v) {
        json::Value o = value_json(v);
        return o;
      },
      request.value);
}

json::Value response_json(const ipc::ResponsePayload& response) {
  json::Value o = json::Value::object();
  o["request_id"] = response.request_id;
  o["success"] = response.success;
  o["data"] = nullptr;
  if (response.data) {
    const std::string_view text(reinterpret_cast<const char*>(response.data->data()), response.data->size());
    if (is_valid_utf8(text)) {
      o["data"] = std::string(text);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string hex;
      for (const std::uint8_t b : *response.data) {
        hex += kHex[b >> 4];
        hex += kHex[b & 15];
      }
      o["data_hex"] = hex;
    }
  }
  o["error"] = response.error ? json::Value(*response.error) : json::Value(nullptr);
  o["reply_flag"] = response.reply_flag;
  return o;
}

json::Value message_json(std::string_view direction, const ipc::IPCMessage& message) {
  json::Value o = json::Value::object();
  o[std::string(direction)] = std::string(ipc::message_type_name(message.message_type));
  o["id"] = message.id;
  o["timestamp"] = message.timestamp;
  switch (message.message_type) {
    case ipc::MessageType::Event: {
      auto e = ipc::EventType::from_binary(message.payload);
      if (!e) {
        o["undecodable"] = e.error().message();
        break;
      }
      o["event"] = std::string(event_name(*e));
      o["data"] = event_json(*e);
      break;
    }
    case ipc::MessageType::Request: {
      auto r = ipc::RequestType::from_binary(message.payload);
      if (!r) {
        o["undecodable"] = r.error().message();
        break;
      }
      o["request"] = std::string(request_name(*r));
      o["data"] = request_json(*r);
      break;
    }
    case ipc::MessageType::Response: {
      auto r = ipc::ResponsePayload::from_binary(message.payload);
      if (!r) {
        o["undecodable"] = r.error().message();
        break;
      }
      o["response"] = response_json(*r);
      break;
    }
  }
  return o;
}

json::ReadResult<ipc::EventType> event_from_json(std::string_view name, const json::Value& fields) {
  const auto& names = event_names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      return read_event(i, fields, std::make_index_sequence<std::variant_size_v<ipc::EventType::Variant>>());
    }
  }
  return Err{json::custom_error("unknown event `" + std::string(name) + "`")};
}

json::ReadResult<ipc::RequestType::QuickMenuAction> quick_menu_from_json(const json::Value& fields) {
  return json::from_value<ipc::RequestType::QuickMenuAction>(fields);
}

Result<Command, std::string> command_from_json(const json::Value& value) {
  if (!value.is_object()) return Err{std::string("a command is a JSON object")};
  auto envelope = json::from_value<Envelope>(value);
  if (!envelope) return Err{envelope.error().text()};
  const int given = int(envelope->event.has_value()) + int(envelope->quickMenu.has_value()) +
                    int(envelope->answerHeartbeats.has_value()) + int(envelope->quit.has_value());
  if (given != 1) return Err{std::string("a command needs exactly one of event, quickMenu, answerHeartbeats, quit")};
  if (envelope->event) {
    auto event = event_from_json(*envelope->event, value);
    if (!event) return Err{event.error().text()};
    return Command(SendEvent{std::move(*event)});
  }
  if (envelope->quickMenu) {
    auto action = quick_menu_from_json(*envelope->quickMenu);
    if (!action) return Err{"quickMenu: " + action.error().text()};
    return Command(SendQuickMenu{std::move(*action)});
  }
  if (envelope->answerHeartbeats) return Command(SetAnswerHeartbeats{*envelope->answerHeartbeats});
  if (!*envelope->quit) return Err{std::string("quit must be true")};
  return Command(Quit{});
}

Result<Command, std::string> parse_command(std::string_view line) {
  auto value = json::parse(line);
  if (!value) return Err{value.error().text()};
  return command_from_json(*value);
}

}  // namespace drovelith::editor_sim
