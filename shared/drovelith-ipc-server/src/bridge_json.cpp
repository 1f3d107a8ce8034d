#include "drovelith/ipc/bridge_json.hpp"

namespace drovelith::ipc {

using json::Presence;

const json::Record<BridgeResponse>& BridgeResponse::json_record() {
  static const auto rec = json::record<BridgeResponse>("BridgeResponse", {
      json::field({"status"}, &BridgeResponse::status),
      json::field({"data"}, &BridgeResponse::data),
  });
  return rec;
}

json::ReadResult<BridgeResponse> BridgeResponse::deserialize(std::string_view text) {
  return json::from_text<BridgeResponse>(text);
}

const json::Record<UEContextResponse>& UEContextResponse::json_record() {
  static const auto rec = json::record<UEContextResponse>("UEContextResponse", {
      json::field({"ueVersion"}, &UEContextResponse::ueVersion, Presence::Optional),
      json::field({"projectName"}, &UEContextResponse::projectName, Presence::Optional),
  });
  return rec;
}

std::optional<std::size_t> UEContextResponse::field_of(std::string_view key) {
  const auto& fields = json_record().fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].keys.front() == key) return i;
  }
  return std::nullopt;
}

json::ReadResult<UEContextResponse> UEContextResponse::from_json_text(std::string_view text) {
  return json::from_text<UEContextResponse>(text);
}

json::ReadResult<UEContextResponse> UEContextResponse::from_json_value(const json::Value& value) {
  return json::from_value<UEContextResponse>(value);
}

}  // namespace drovelith::ipc
