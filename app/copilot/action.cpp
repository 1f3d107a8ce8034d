/*
 * Routes a named tool call to its handler and turns the outcome into the JSON that the agent
 * reads. execute_action looks up the name, checks the connection for editor actions, runs the
 * handler and records the time taken. An editor exchange has two halves here: send_editor_request
 * makes it, and check_editor_reply then sorts the result into a failure or a data text.
 * check_ue_response looks one level deeper, for an error written inside the reply's JSON.
 */
#include "app/copilot/action.hpp"

#include <algorithm>
#include <utility>

#include "app/copilot/action_execute.hpp"
#include "app/copilot/action_search.hpp"
#include "drovelith/ipc/waiter.hpp"
#include "drovelith/support/breadcrumbs.hpp"

namespace drovelith::copilot {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kCategory = "action";

// A member of `object` that is a text, if there is one.
const std::string* text_member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  // The pointer leads into `object`, so it is valid only while that value lives unchanged.
  return &it->get_ref<const std::string&>();
}

// A text from the reply's top level, else from its "error" object.
const std::string* reply_text(const json::Value& reply, std::string_view key) {
  // The top level wins: {"code": "A", "error": {"code": "B"}} gives A. A top-level member that is
  // not a text counts as absent, so the search goes on into "error".
  if (const std::string* top = text_member(reply, key)) return top;
  auto error = reply.find("error");
  if (error == reply.end()) return nullptr;
  return text_member(*error, key);
}

using Handler = asio::awaitable<ActionOutcome> (*)(std::shared_ptr<app::AppHandle>, ActionArgs);

// Null covers both show_blueprint and unknown names; execute_action tells them apart. A name added
// to kEditorActions must be added here too, or it is answered as unknown.
Handler editor_handler(std::string_view name) {
  if (name == "execute_python") return &execute_python;
  if (name == "execute_ue_skill") return &execute_ue_skill;
  if (name == "execute_cmd") return &execute_cmd;
  if (name == "search_ue_skills") return &search_ue_skills;
  if (name == "load_skill_rules") return &load_skill_rules;
  if (name == "search_node_templates") return &search_node_templates;
  if (name == "search_blueprint_nodes") return &search_blueprint_nodes;
  return nullptr;
}

}  // namespace

ActionArgs action_args_from_json(const json::Value& arguments) {
  ActionArgs args;
  if (!arguments.is_object()) return args;
  for (const auto& [key, value] : arguments.items()) args.insert_or_assign(key, value);
  return args;
}

json::Value ActionResult::to_json() const {
  json::Value out = json::Value::object();
  out["success"] = success;
  if (data) out["data"] = *data;
  if (error) out["error"] = *error;
  return out;
}

std::string ActionError::to_string() const {
  switch (kind) {
    case Kind::UnknownAction:
      return "Unknown action: " + name;
    case Kind::MissingParameter:
      return "Missing required parameter: " + name;
    case Kind::InvalidParameterType:
      return "Invalid parameter type for '" + name + "': expected " + detail;
    case Kind::PreconditionFailed:
      return "Precondition failed for '" + name + "': " + detail;
    case Kind::ExecutionFailed:
      return "Command execution failed: " + detail;
    case Kind::Json:
      return "JSON error: " + detail;
  }
  // Each enumerator returns above; this serves a `kind` outside the enumeration.
  return detail;
}

json::Value tool_result_content(const ActionOutcome& outcome) {
  if (outcome) return outcome->to_json();
  // An ActionError becomes a failed ActionResult first, so both failure forms reach the model in
  // one shape.
  return ActionResult::failure(outcome.error().to_string()).to_json();
}

ActionOutcome show_blueprint(const ActionArgs& args) {
  auto nodes = args.find("nodes");
  auto edges = args.find("edges");
  // The iterators may be read only after these two tests. A call with a text for "nodes" and no
  // "edges" is told that "edges" is missing, not that "nodes" has the wrong type.
  if (nodes == args.end()) return Err{ActionError::missing("nodes")};
  if (edges == args.end()) return Err{ActionError::missing("edges")};
  if (!nodes->second.is_array()) return Err{ActionError::invalid("nodes", "array")};
  if (!edges->second.is_array()) return Err{ActionError::invalid("edges", "array")};
  json::Value data = json::Value::object();
  data["nodes"] = nodes->second;
  data["edges"] = edges->second;
  return ActionResult::ok(std::move(data));
}

std::optional<std::string> check_ue_response(const json::Value& reply) {
  const std::string* status = text_member(reply, "status");
  if (status == nullptr || *status != "error") return std::nullopt;
  const std::string* code = reply_text(reply, "code");
  const std::string* message = reply_text(reply, "message");
  // With {"status": "error", "error": "busy"} neither lookup finds a message, since a text has no
  // members; "busy" is then the message and the result reads "UNKNOWN: busy".
  if (message == nullptr) message = text_member(reply, "error");
  std::string text = (code ? *code : std::string(kUnknownErrorCode)) + ": " +
                     (message ? *message : std::string(kUnknownErrorText));
  // This is more than a test: each call that finds an error also reports it, so call it once per
  // reply.
  track_error(kCategory, "ue_response_error: " + text);
  return text;
}

asio::awaitable<app::EditorReply> send_editor_request(std::shared_ptr<app::AppHandle> app, ipc::RequestType request,
                                                      std::uint32_t timeout_ms) {
  app::SharedServer server = app->state().server;
  // The mutex is held only to take a sender: a slow editor (or a run stopped mid-wait) holds
  // nobody else up, and an abandoned wait leaves the bridge as it was; a late reply is dropped.
  auto reply = co_await app::request_through_sender(std::move(server), std::move(request), timeout_ms);
  // A cancelled wait becomes an ordinary failed reply, which lets callers handle it like any
  // bridge error.
  if (!reply) co_return app::EditorReply(Err{ipc::cancelled_error()});
  co_return std::move(*reply);
}

Result<std::optional<std::string>, ActionResult> check_editor_reply(const app::EditorReply& reply,
                                                                   const ReplyReports& reports) {
  if (!reply.ok()) {
    const std::string text = reply.error().to_string();
    // An empty function means that no report is wanted; calling it without this test would throw.
    if (reports.bridge_error) track_error(kCategory, reports.bridge_error(text));
    return Err{ActionResult::failure("IPC error: " + text)};
  }
  const ipc::ResponsePayload& response = reply.value();
  if (!response.success) {
    std::string text = response.error.value_or(std::string(kUnknownErrorText));
    if (reports.editor_error) track_error(kCategory, reports.editor_error(text));
    return Err{ActionResult::failure(std::move(text))};
  }
  auto text = response.data_text();
  if (!text.ok()) return Err{ActionResult::failure("Failed to parse response: " + text.error())};
  return std::move(text).value();
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::duration d) {
  // Without this, the cast to an unsigned type would turn a small negative duration into a huge
  // number.
  if (d.count() < 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  // The part below one second is counted apart and rounded down: 1.2345 s gives 1 s and 234500000
  // ns, so 1000 + 234 = 1234.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1000000;
}

asio::awaitable<ActionOutcome> execute_action(std::shared_ptr<app::AppHandle> app, std::string name,
                                              ActionArgs args) {
  const auto started = std::chrono::steady_clock::now();
  const Handler handler = editor_handler(name);
  if (handler != nullptr) {
    // Reads the record before `app` is moved into the handler. The early return below also skips
    // the breadcrumb at the end.
    const app::UEConnectionInfo info = co_await app::read_ue_info(app->state().ue_info);
    if (!info.connected) {
      track_error(kCategory, "ue_not_connected: " + name);
      co_return Err{ActionError::precondition(name, std::string(kEditorNotConnectedMessage))};
    }
  }
  // Holds the outcome until the time is recorded. Each branch below must fill it, as the last line
  // reads it unchecked.
  std::optional<ActionOutcome> outcome;
  if (handler != nullptr) {
    outcome.emplace(co_await handler(std::move(app), std::move(args)));
  } else if (name == "show_blueprint") {
    outcome.emplace(show_blueprint(args));
  } else {
    track_error(kCategory, "unknown_action: " + name);
    outcome.emplace(Err{ActionError::unknown_action(name)});
  }
  // `name` is still intact here because the handlers are given only `app` and `args`. Unknown
  // names are timed as well.
  add_timing_breadcrumb(kCategory, name, elapsed_ms(std::chrono::steady_clock::now() - started));
  co_return std::move(*outcome);
}

}  // namespace drovelith::copilot
