#pragma once
// The JSON records read from the editor's replies: `BridgeResponse`, the {status, data} wrapper the
// editor may put around reply data, and `UEContextResponse`, the engine version and project name
// inside the editor's context object (which carries many more members; they are skipped).
//
// Both accept the object form and the array form with the values in field order; failures are the
// strict JSON reader's texts, positioned when read from text. Plain values; thread-compatible.

#include <optional>
#include <string>
#include <string_view>

#include "drovelith/support/json_reader.hpp"

namespace drovelith::ipc {

struct BridgeResponse {
  std::string status;  // required
  json::Value data;    // required; null is a valid value

  // Reads a wrapper from JSON text.
  static json::ReadResult<BridgeResponse> deserialize(std::string_view text);
  static const json::Record<BridgeResponse>& json_record();
};

struct UEContextResponse {
  std::optional<std::string> ueVersion;    // absent when missing or null
  std::optional<std::string> projectName;  // absent when missing or null

  static json::ReadResult<UEContextResponse> from_json_text(std::string_view text);
  // Reads from an already parsed value (for example the `data` of a BridgeResponse); no position.
  static json::ReadResult<UEContextResponse> from_json_value(const json::Value& value);
  // Index of the field a member key fills: 0 "ueVersion", 1 "projectName", empty to skip it.
  static std::optional<std::size_t> field_of(std::string_view key);
  static const json::Record<UEContextResponse>& json_record();
};

}  // namespace drovelith::ipc
