/*
 * Converts a dock edge to its word and back for JSON. Writing goes through `dock_edge_text` and
 * reading through the word table in `json_enum`, so the two must name the edges alike or a stored
 * edge would not read back.
 */
#include "app/desktop/dock_edge.hpp"

namespace drovelith::app {

std::string_view dock_edge_text(DockEdge edge) {
  switch (edge) {
    case DockEdge::Left:
      return "left";
    case DockEdge::Right:
      return "right";
    case DockEdge::Top:
      return "top";
    case DockEdge::None:
      break;
  }
  return "none";
}

// The words are plain letters, so nothing needs escaping.
void append_dock_edge_json(std::string& out, DockEdge edge) {
  out += '"';
  out += dock_edge_text(edge);
  out += '"';
}

std::optional<DockEdge> read_dock_edge(const json::Value& value) {
  auto edge = json::from_value<DockEdge>(value);
  if (!edge) return std::nullopt;
  return *edge;
}

DockEdge stored_dock_edge(const std::optional<json::Value>& value) {
  if (!value) return DockEdge::None;
  return read_dock_edge(*value).value_or(DockEdge::None);
}

json::Value dock_edge_json(DockEdge edge) { return json::Value(std::string(dock_edge_text(edge))); }

}  // namespace drovelith::app

const drovelith::json::Enum<drovelith::app::DockEdge>& drovelith::json::JsonTraits<drovelith::app::DockEdge>::json_enum() {
  using drovelith::app::DockEdge;
  // The lists pair up by position, so a new edge goes at the same index in both.
  static const Enum<DockEdge> e{
      {"none", "left", "right", "top"},
      {DockEdge::None, DockEdge::Left, DockEdge::Right, DockEdge::Top},
  };
  return e;
}
