#pragma once
// SourceContext: where in the editor a quick-menu action was invoked (inside QuickMenuAction
// only): the asset, and optionally the graph and the selected nodes. Wire order: asset_path,
// graph_name, node_ids. A plain value.

#include <optional>
#include <string>
#include <vector>

namespace drovelith::ipc {

struct SourceContext {
  std::string asset_path;
  std::optional<std::string> graph_name;
  std::optional<std::vector<std::string>> node_ids;

  bool operator==(const SourceContext&) const = default;
};

}  // namespace drovelith::ipc
