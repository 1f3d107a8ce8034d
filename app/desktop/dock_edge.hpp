#pragma once
// DockEdge: the screen edge the floating ball is snapped to. Kept in memory by the ball's
// placement, stored under `dock_edge` in floatingball.json, returned to the ball's page and read
// back from its commands, always as one of four lower-case words: "none", "left", "right", "top"
// (there is no bottom edge). The byte value never leaves the process.
//
// Reading follows the JSON reader's rule for enumerations without data: the exact word
// (case-sensitive, untrimmed) as a JSON string, or that word as the single key of a one-member
// object whose value is null. Anything else fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "drovelith/support/json_reader.hpp"

namespace drovelith::app {

enum class DockEdge : std::uint8_t { None = 0, Left = 1, Right = 2, Top = 3 };

// "none", "left", "right" or "top".
std::string_view dock_edge_text(DockEdge edge);

// Appends the edge as a JSON string (its word between double quotes) to the JSON text `out`.
void append_dock_edge_json(std::string& out, DockEdge edge);

// The edge a stored or received value names; nothing when it does not read.
std::optional<DockEdge> read_dock_edge(const json::Value& value);

// The edge of the store's `dock_edge` value: DockEdge::None when absent or unreadable.
DockEdge stored_dock_edge(const std::optional<json::Value>& value);

// The JSON string of the edge, for records built as values.
json::Value dock_edge_json(DockEdge edge);

}  // namespace drovelith::app

template <>
struct drovelith::json::JsonTraits<drovelith::app::DockEdge> {
  static const Enum<drovelith::app::DockEdge>& json_enum();
};
