#pragma once
// The seven editor tools (kEditorActions) as they are offered to a model or to another client of
// the editor: name, description and JSON schema of the arguments. The list is the data file
// editor_tools.json, which the chat page imports as well, so both offer the same tools.
//
// Thread-safety: the list is built once, on first use, and never changed.

#include <string_view>
#include <vector>

#include "app/agui/types.hpp"

namespace drovelith::copilot {

// The file's text, compiled in.
extern const std::string_view kEditorToolsJson;

// The tools in the file's order (the chat's order).
const std::vector<ActionDefinition>& editor_tool_definitions();

}  // namespace drovelith::copilot
