#include "drovelith/ipc/event_type.hpp"

#include "wire_codec.hpp"

namespace drovelith::ipc {

WIRE_FIELDS(BlueprintNode, v.id, v.name, v.class_name)

namespace events {
WIRE_FIELDS(SelectionChanged, v.editor_mode, v.active_window, v.selected_actor_count, v.primary_actor,
            v.selected_asset_count, v.primary_asset, v.active_blueprint_path, v.active_blueprint_name,
            v.active_graph_name, v.selected_node_count, v.primary_node)
WIRE_FIELDS(BlueprintCompiled, v.blueprint_path, v.success, v.errors)
WIRE_FIELDS(ConnectionStatus, v.status, v.ue_version, v.project_name)
WIRE_FIELDS(ContextChanged, v.asset_path, v.asset_name, v.asset_class, v.editor_type)
WIRE_FIELDS(PythonExecutionCompleted, v.execution_id, v.success, v.output, v.error)
WIRE_FIELDS(SkillsPathUpdated, v.path)
WIRE_FIELDS(ConfigUpdated, v.config_type)
WIRE_FIELDS(Heartbeat, v.timestamp)
WIRE_FIELDS(HeartbeatAck, v.request_timestamp)
WIRE_FIELDS(VersionCheck, v.bridge_version)
WIRE_FIELDS(VersionCheckResult, v.compatible, v.min_version, v.message)
}  // namespace events

static_assert(std::variant_size_v<EventType::Variant> == 11);

std::size_t EventType::encoded_size() const { return wire::size(value); }

std::vector<std::uint8_t> EventType::encode() const { return wire::encode(value); }

void EventType::encode_into(BinaryWriter& w) const { wire::write(w, value); }

Result<EventType, CodecError> EventType::from_binary(std::span<const std::uint8_t> bytes) {
  // Decoded in place into the result, so a large variant is never moved.
  BinaryReader r(bytes);
  Result<EventType, CodecError> out = EventType(events::Heartbeat{});
  wire::read(r, out->value);
  if (!r.ok()) out = Err{std::move(r).take_error()};
  return out;
}

}  // namespace drovelith::ipc
