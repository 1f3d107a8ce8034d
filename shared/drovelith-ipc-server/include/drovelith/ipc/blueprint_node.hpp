#pragma once
// BlueprintNode: the node that leads the editor's selection (the primary_node of
// SelectionChanged). Wire order: id, name, class. A plain value.

#include <string>

namespace drovelith::ipc {

struct BlueprintNode {
  std::string id;
  std::string name;
  std::string class_name;  // "class" on the wire and in the pages' JSON

  bool operator==(const BlueprintNode&) const = default;
};

}  // namespace drovelith::ipc
