/*
 * Runs the look-up actions: arguments are checked, turned into one editor request, and the reply
 * is shaped into the result's data. The three searches share one coroutine and differ only in
 * their limits and request type, while the skill rules build their own head and join them at the
 * sending step. A failed check returns before anything is sent. The head, which echoes what was
 * asked for, travels beside the request and is completed once the reply is in.
 */
#include "app/copilot/action_search.hpp"

#include <utility>

#include "app/copilot/action_validators.hpp"

namespace drovelith::copilot {

namespace asio = boost::asio;

namespace {

json::Value search_head(const SearchArgs& search) {
  json::Value head = json::Value::object();
  head["query"] = search.query;
  head["limit"] = search.limit;
  return head;
}

// Sends `request` and reads the reply as a look-up's data.
asio::awaitable<ActionOutcome> look_up(std::shared_ptr<app::AppHandle> app, ipc::RequestType request, json::Value head,
                                       const char* list) {
  const app::EditorReply reply = co_await send_editor_request(std::move(app), std::move(request),
                                                              kEditorRequestTimeoutMs);
  auto data = check_editor_reply(reply);
  // What check_editor_reply refuses goes back as it is, so lookup_result only meets data text or
  // its absence.
  if (!data) co_return std::move(data).error();
  co_return lookup_result(std::move(head), list, *data);
}

enum class SearchKind { skills, templates, blueprint_nodes };

asio::awaitable<ActionOutcome> search(std::shared_ptr<app::AppHandle> app, const ActionArgs& args, SearchKind kind) {
  // Skills pass their own limits, the other kinds take the declared defaults: a "limit" of 30
  // becomes 20 for skills and stays 30 for templates.
  auto search_args = kind == SearchKind::skills ? validate_search_args(args, 5, 20) : validate_search_args(args);
  if (!search_args) co_return Err{std::move(search_args).error()};
  // The head copies the query and must be built before the query is moved into the request below.
  json::Value head = search_head(*search_args);
  SearchArgs s = std::move(*search_args);
  // Filled by the switch and dereferenced after it without a check, so a new SearchKind needs a
  // case of its own.
  std::optional<ipc::RequestType> request;
  switch (kind) {
    case SearchKind::skills:
      request.emplace(ipc::RequestType::SearchUESkills{std::move(s.query), s.limit});
      break;
    case SearchKind::templates:
      request.emplace(ipc::RequestType::SearchNodeTemplates{std::move(s.query), s.limit});
      break;
    case SearchKind::blueprint_nodes:
      request.emplace(ipc::RequestType::SearchBlueprintNodes{std::move(s.query), s.limit});
      break;
  }
  co_return co_await look_up(std::move(app), std::move(*request), std::move(head), "results");
}

}  // namespace

ActionResult lookup_result(json::Value head, const char* list, const std::optional<std::string>& data) {
  if (!data) {
    head["count"] = 0;
    head[list] = json::Value::array();
    return ActionResult::ok(std::move(head));
  }
  auto parsed = json::parse(*data);
  // Unreadable text still counts as a success and carries no "count" or list member.
  if (!parsed) {
    head["raw_response"] = *data;
    return ActionResult::ok(std::move(head));
  }
  if (auto error = check_ue_response(*parsed)) return ActionResult::failure(std::move(*error));
  // Counted before the move below empties the value: [1,2,3] gives 3, while an object or a single
  // number gives 0.
  head["count"] = parsed->is_array() ? parsed->size() : 0;
  head[list] = std::move(*parsed);
  return ActionResult::ok(std::move(head));
}

asio::awaitable<ActionOutcome> search_ue_skills(std::shared_ptr<app::AppHandle> app, ActionArgs args) {
  co_return co_await search(std::move(app), args, SearchKind::skills);
}

asio::awaitable<ActionOutcome> search_node_templates(std::shared_ptr<app::AppHandle> app, ActionArgs args) {
  co_return co_await search(std::move(app), args, SearchKind::templates);
}

asio::awaitable<ActionOutcome> search_blueprint_nodes(std::shared_ptr<app::AppHandle> app, ActionArgs args) {
  co_return co_await search(std::move(app), args, SearchKind::blueprint_nodes);
}

asio::awaitable<ActionOutcome> load_skill_rules(std::shared_ptr<app::AppHandle> app, ActionArgs args) {
  auto modules = validate_modules(args);
  if (!modules) co_return Err{std::move(modules).error()};
  json::Value head = json::Value::object();
  // Copied here because the request takes the list itself by move on the next line.
  head["modules"] = *modules;
  ipc::RequestType request = ipc::RequestType::LoadSkillRules{std::move(*modules)};
  co_return co_await look_up(std::move(app), std::move(request), std::move(head), "skills");
}

}  // namespace drovelith::copilot
