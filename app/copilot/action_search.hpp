#pragma once
// The four look-up actions, each one request to the editor with a 10 s limit:
//  - search_ue_skills (SearchUESkills; "query", "limit" default 5, cap 20),
//  - load_skill_rules (LoadSkillRules; "modules"),
//  - search_node_templates (SearchNodeTemplates; "query", "limit" default 10, cap 50),
//  - search_blueprint_nodes (SearchBlueprintNodes; as search_node_templates).
//
// The reply becomes the result's data:
//   no data               {"query", "limit", "count": 0, "results": []}
//                         (load_skill_rules: {"modules", "count": 0, "skills": []})
//   text that is not JSON {"query", "limit", "raw_response": text}
//   an error reply        failure with check_ue_response's text
//   any other JSON v      {"query", "limit", "count": n, "results": v}   n: v's length if an array
// The value is handed on whole: a wrapping object is not unwrapped.
//
// Called by execute_action only, after the editor-connected check.
// Thread-safety: as execute_action.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "app/copilot/action.hpp"

namespace drovelith::copilot {

boost::asio::awaitable<ActionOutcome> search_ue_skills(std::shared_ptr<app::AppHandle> app, ActionArgs args);
boost::asio::awaitable<ActionOutcome> load_skill_rules(std::shared_ptr<app::AppHandle> app, ActionArgs args);
boost::asio::awaitable<ActionOutcome> search_node_templates(std::shared_ptr<app::AppHandle> app, ActionArgs args);
boost::asio::awaitable<ActionOutcome> search_blueprint_nodes(std::shared_ptr<app::AppHandle> app, ActionArgs args);

// The data of a look-up from the reply's data text (`data`; nothing: the reply had none), with
// `head` the members that come first ({"query", "limit"} or {"modules"}) and `list` the name of
// the results member ("results" or "skills").
ActionResult lookup_result(json::Value head, const char* list, const std::optional<std::string>& data);

}  // namespace drovelith::copilot
