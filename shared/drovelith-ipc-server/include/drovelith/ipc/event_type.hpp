#pragma once
// EventType: the payload of an Event message, an enumeration of 11 variants, listed below in index
// order with their fields in wire order. Events flow both ways: Heartbeat and VersionCheckResult
// go to the editor, the rest come from it. Every variant is a record with named fields, also
// those with a single field.
//
// A plain value: a decoded event owns all its texts and lists.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "drovelith/ipc/blueprint_node.hpp"
#include "drovelith/ipc/binary_writer.hpp"
#include "drovelith/ipc/codec_error.hpp"
#include "drovelith/support/result.hpp"

namespace drovelith::ipc {

namespace events {

// 0: what is selected and open in the editor; every field may be absent.
struct SelectionChanged {
  std::optional<std::string> editor_mode;
  std::optional<std::string> active_window;
  std::optional<std::uint32_t> selected_actor_count;
  std::optional<std::string> primary_actor;
  std::optional<std::uint32_t> selected_asset_count;
  std::optional<std::string> primary_asset;
  std::optional<std::string> active_blueprint_path;
  std::optional<std::string> active_blueprint_name;
  std::optional<std::string> active_graph_name;
  std::optional<std::uint32_t> selected_node_count;
  std::optional<BlueprintNode> primary_node;
  bool operator==(const SelectionChanged&) const = default;
};
// 1
struct BlueprintCompiled {
  std::string blueprint_path;
  bool success = false;
  std::vector<std::string> errors;
  bool operator==(const BlueprintCompiled&) const = default;
};
// 2: status "connected" updates the connection state.
struct ConnectionStatus {
  std::string status;
  std::optional<std::string> ue_version;
  std::optional<std::string> project_name;
  bool operator==(const ConnectionStatus&) const = default;
};
// 3
struct ContextChanged {
  std::string asset_path;
  std::string asset_name;
  std::string asset_class;
  std::optional<std::string> editor_type;
  bool operator==(const ContextChanged&) const = default;
};
// 4: completes the execution that a request's reply announced by `execution_id`.
struct PythonExecutionCompleted {
  std::string execution_id;
  bool success = false;
  std::optional<std::string> output;
  std::optional<std::string> error;
  bool operator==(const PythonExecutionCompleted&) const = default;
};
// 5
struct SkillsPathUpdated {
  std::string path;
  bool operator==(const SkillsPathUpdated&) const = default;
};
// 6
struct ConfigUpdated {
  std::string config_type;
  bool operator==(const ConfigUpdated&) const = default;
};
// 7: application to editor; `timestamp` in Unix milliseconds.
struct Heartbeat {
  std::uint64_t timestamp = 0;
  bool operator==(const Heartbeat&) const = default;
};
// 8: the echo of a Heartbeat's timestamp.
struct HeartbeatAck {
  std::uint64_t request_timestamp = 0;
  bool operator==(const HeartbeatAck&) const = default;
};
// 9: the plug-in's bridge version, checked against the configured minimum.
struct VersionCheck {
  std::string bridge_version;
  bool operator==(const VersionCheck&) const = default;
};
// 10: application to editor, the answer to VersionCheck.
struct VersionCheckResult {
  bool compatible = false;
  std::optional<std::string> min_version;
  std::optional<std::string> message;
  bool operator==(const VersionCheckResult&) const = default;
};

}  // namespace events

struct EventType {
  using SelectionChanged = events::SelectionChanged;
  using BlueprintCompiled = events::BlueprintCompiled;
  using ConnectionStatus = events::ConnectionStatus;
  using ContextChanged = events::ContextChanged;
  using PythonExecutionCompleted = events::PythonExecutionCompleted;
  using SkillsPathUpdated = events::SkillsPathUpdated;
  using ConfigUpdated = events::ConfigUpdated;
  using Heartbeat = events::Heartbeat;
  using HeartbeatAck = events::HeartbeatAck;
  using VersionCheck = events::VersionCheck;
  using VersionCheckResult = events::VersionCheckResult;

  // Alternatives in index order.
  using Variant = std::variant<SelectionChanged, BlueprintCompiled, ConnectionStatus, ContextChanged,
                               PythonExecutionCompleted, SkillsPathUpdated, ConfigUpdated, Heartbeat, HeartbeatAck,
                               VersionCheck, VersionCheckResult>;

  Variant value;

  // From any one variant: EventType e = EventType::Heartbeat{.timestamp = now};
  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  EventType(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit by design

  // The variant's wire index.
  std::uint32_t index() const { return static_cast<std::uint32_t>(value.index()); }
  // The variant if it is a T, else null.
  template <class T>
  const T* get_if() const { return std::get_if<T>(&value); }

  // Exact length of encode().
  std::size_t encoded_size() const;
  // The binary encoding: u32 index, then the variant's fields.
  std::vector<std::uint8_t> encode() const;
  // Appends the same bytes to `w`, which has room for encoded_size() more.
  void encode_into(BinaryWriter& w) const;
  // Decodes an event from the start of `bytes` (an Event message's payload); bytes after it are
  // ignored. Fails with the first bad field's error and returns nothing partial; fewer than 4
  // bytes fail with the end-of-input error, an index of 11 or more with
  // "... expected variant index 0 <= i < 11".
  static Result<EventType, CodecError> from_binary(std::span<const std::uint8_t> bytes);

  bool operator==(const EventType&) const = default;
};

}  // namespace drovelith::ipc
