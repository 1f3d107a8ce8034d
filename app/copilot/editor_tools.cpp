/*
 * Parses the embedded tool definitions once, on the first call, and returns that same list
 * afterwards; text that is not a JSON array gives an empty list.
 */
#include "app/copilot/editor_tools.hpp"

namespace drovelith::copilot {

const std::vector<ActionDefinition>& editor_tool_definitions() {
  static const std::vector<ActionDefinition> tools = [] {
    std::vector<ActionDefinition> out;
    auto parsed = json::parse(kEditorToolsJson);
    if (!parsed.ok() || !parsed->is_array()) return out;  // the suite keeps the file well formed
    for (const auto& t : *parsed) {
      // Absent fields become empty text or an empty object.
      out.push_back(ActionDefinition{t.value("name", ""), t.value("description", ""), t.value("parameters", json::Value::object())});
    }
    return out;
  }();
  return tools;
}

}  // namespace drovelith::copilot
