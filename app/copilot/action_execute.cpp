/*
 * Runs Python code, skill functions and editor commands through one shared path. Each action
 * validates its arguments, fills an Execution with its wording, limits and result shapes, builds a
 * request and hands both to run_execution. A reply that already holds the result is answered at
 * once, while "started" leads to a second wait, by execution id, on the server's table of pending
 * executions. The functions stored in the Execution shape whichever result arrives, so the shared
 * path needs no knowledge of the action.
 */
#include "app/copilot/action_execute.hpp"

#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "app/copilot/action_validators.hpp"
#include "app/settings/key_file_cipher.hpp"
#include "drovelith/ipc/waiter.hpp"
#include "drovelith/support/breadcrumbs.hpp"

namespace drovelith::copilot {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kReportCategory = "action";
constexpr std::uint32_t kExecutionWaitMs = 60000;

// What a reply's data says, after the common checks.
struct ExecutionReply {
  enum class Kind { no_data, text, started, success, error, other };
  Kind kind = Kind::no_data;
  json::Value value;  // text: the text; other: the whole reply; success: the output; error: the inner object
  std::optional<std::string> execution_id;  // started
};

// Sorts the data from the outside in: absent, not JSON, then by "status". Both {"status":
// "started", "execution_id": "a1"} and the same object wrapped in a "data" member give `started`
// with the id a1.
ExecutionReply read_execution_reply(const std::optional<std::string>& data) {
  using Kind = ExecutionReply::Kind;
  if (!data) return {Kind::no_data, json::Value(), std::nullopt};
  auto parsed = json::parse(*data);
  // Data that is not JSON is no failure: run_execution hands it on as the output text.
  if (!parsed) return {Kind::text, json::Value(*data), std::nullopt};
  json::Value& v = *parsed;
  // `inner` points into `v`, so the cases below copy from it, and `v` may be moved only in the
  // last return.
  const json::Value* inner = &v;
  if (v.is_object()) {
    if (auto it = v.find("data"); it != v.end()) inner = &*it;
  }
  if (inner->is_object()) {
    auto status = inner->find("status");
    if (status != inner->end() && status->is_string()) {
      const std::string& s = status->get_ref<const std::string&>();
      if (s == "started") {
        auto id = inner->find("execution_id");
        std::optional<std::string> execution_id;
        // A missing id, or one that is not a text, still gives `started`; run_execution turns the
        // empty optional into a failure.
        if (id != inner->end() && id->is_string()) execution_id = id->get<std::string>();
        return {Kind::started, json::Value(), std::move(execution_id)};
      }
      if (s == "success") {
        auto output = inner->find("output");
        // A success without "output" stays a success, with JSON null as its value.
        return {Kind::success, output == inner->end() ? json::Value() : *output, std::nullopt};
      }
      if (s == "error") return {Kind::error, *inner, std::nullopt};
    }
  }
  // Reached when no known status was found. The whole reply is kept, wrapper included: {"data": 5}
  // comes back as it is, not as 5.
  return {Kind::other, std::move(v), std::nullopt};
}

// How one of the three actions words its reports and shapes its data.
struct Execution {
  std::string report_prefix;  // "python", "skill", "cmd"
  std::string label;          // put before the failure text in reports: "", "module.function: ", "cmd: "
  std::string wait_failed;    // the failure text before a wait's bridge error
  // These two defaults serve skills and commands; execute_python replaces both with values from
  // its own time limit.
  std::uint32_t request_timeout_ms = kEditorRequestTimeoutMs;
  std::uint32_t wait_ms = kExecutionWaitMs;
  // The data of a success: `output` finished, or the whole reply when `whole`.
  std::function<json::Value(json::Value output, bool whole)> data;
  // A reply with status "error": the failure.
  std::function<ActionResult(const json::Value& inner)> refused;
  // A completion with success true and this output.
  std::function<ActionResult(std::string output)> completed;

  // For the command "stat fps", report("ue_error", "boom") gives "cmd_ue_error: stat fps: boom".
  std::string report(std::string_view what, const std::string& text) const {
    return report_prefix + "_" + std::string(what) + ": " + label + text;
  }
};

// run_execution calls this only for an object whose status is "error", for which check_ue_response
// gives a text and makes the report. The fallback covers a call with any other value.
ActionResult refused_with_editor_text(const json::Value& inner) {
  auto text = check_ue_response(inner);
  return ActionResult::failure(text.value_or(std::string(kUnknownErrorText)));
}

// `server` and `how` are references, so the caller's frame must outlive this coroutine.
// run_execution ensures that by awaiting it directly.
asio::awaitable<ActionOutcome> wait_and_read(const app::SharedServer& server, const Execution& how,
                                             std::string execution_id) {
  auto outcome = co_await await_execution_result(server, std::move(execution_id), how.wait_ms);
  if (!outcome.ok()) {
    const std::string text = outcome.error().to_string();
    track_error(kReportCategory, how.report("wait_error", text));
    co_return ActionResult::failure(how.wait_failed + text);
  }
  ipc::ExecutionOutcome result = std::move(outcome).value();
  if (!result.success) {
    std::string text = result.error.value_or(std::string(kUnknownErrorText));
    track_error(kReportCategory, how.report("execute_error", text));
    co_return ActionResult::failure(std::move(text));
  }
  // A missing output is passed on as an empty text, so `completed` needs no case for absence.
  co_return how.completed(result.output.value_or(std::string()));
}

// Sends `request`, reads the reply and, for "started", waits for the completion.
asio::awaitable<ActionOutcome> run_execution(std::shared_ptr<app::AppHandle> app, ipc::RequestType request,
                                             Execution how) {
  // Copied before `app` is moved into the exchange, because the later wait needs the server again.
  app::SharedServer server = app->state().server;
  const app::EditorReply reply = co_await send_editor_request(std::move(app), std::move(request),
                                                              how.request_timeout_ms);
  ReplyReports reports;
  // Capturing `how` by reference is enough here: `reports` is used and dropped within this frame.
  reports.bridge_error = [&how](const std::string& text) { return how.report("ipc_error", text); };
  reports.editor_error = [&how](const std::string& text) { return how.report("ue_error", text); };
  auto data = check_editor_reply(reply, reports);
  // The failure is returned as an ActionResult, not wrapped in Err, so the outcome counts as a
  // result that reports failure.
  if (!data) co_return std::move(data).error();
  ExecutionReply read = read_execution_reply(*data);
  using Kind = ExecutionReply::Kind;
  switch (read.kind) {
    case Kind::no_data:
    case Kind::text:
    case Kind::success:
      // With no data at all, `value` is JSON null, and the action succeeds with a null output.
      co_return ActionResult::ok(how.data(std::move(read.value), false));
    case Kind::other:
      co_return ActionResult::ok(how.data(std::move(read.value), true));
    case Kind::error:
      co_return how.refused(read.value);
    case Kind::started:
      break;
  }
  // Without an id there is nothing to look up in the table, so this ends as a failure instead of
  // waiting.
  if (!read.execution_id) co_return ActionResult::failure(std::string(kStartedWithoutIdText));
  co_return co_await wait_and_read(server, how, std::move(*read.execution_id));
}

// This flag sits inside the action's data, beside the outer one: the model sees {"success": true,
// "data": {"success": true, ...}}.
json::Value success_object() {
  json::Value out = json::Value::object();
  out["success"] = true;
  return out;
}

}  // namespace

std::string python_wrapper_script(std::string_view code) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(code.data());
  std::string script(kPythonWrapperHead);
  // Base64 keeps the code's own quotes and line breaks from appearing raw between the head and the
  // tail of the script.
  script += crypto::base64_encode(std::span<const std::uint8_t>(bytes, code.size()));
  script += kPythonWrapperTail;
  return script;
}

std::uint32_t python_request_timeout_ms(std::uint32_t timeout_secs) {
  // The request may take 5 s longer than the script's own limit: 30 s gives 35000 ms. The sum is
  // made in 64 bits because it passes the 32-bit maximum from 4294963 s on, where the result is
  // held at that maximum.
  const std::uint64_t ms = std::uint64_t{timeout_secs} * 1000 + 5000;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(ms > kMax ? kMax : ms);
}

asio::awaitable<Result<ipc::ExecutionOutcome, ipc::IPCError>> await_execution_result(app::SharedServer server,
                                                                                  std::string execution_id,
                                                                                  std::uint32_t timeout_ms) {
  std::shared_ptr<ipc::PendingExecutions> table;
  {
    // The inner block ends the guard's life before the wait starts; without it the mutex would
    // stay locked for the whole execution. The copied shared pointer keeps the table alive after
    // the unlock.
    auto guard = co_await server->async_lock();
    if (!guard) co_return Err{ipc::cancelled_error()};
    table = (*guard)->pending_executions;
  }
  co_return co_await table->wait(std::move(execution_id), timeout_ms);
}

asio::awaitable<ActionOutcome> execute_python(std::shared_ptr<app::AppHandle> app, ActionArgs args) {
  auto python = validate_python_args(args);
  // Bad arguments leave as an ActionError before anything is sent.
  if (!python) co_return Err{std::move(python).error()};
  Execution how;
  how.report_prefix = "python";
  how.wait_failed = "Waiting for Python result failed: ";
  how.request_timeout_ms = python_request_timeout_ms(python->timeout_secs);
  how.wait_ms = python->timeout_secs * 1000;
  // The flag is ignored: a finished output and a whole unrecognised reply both go under "output".
  how.data = [](json::Value output, bool) {
    json::Value out = success_object();
    out["output"] = std::move(output);
    return out;
  };
  how.refused = &refused_with_editor_text;
  // The closure takes its own copy of `data`, because `how` is moved away below and a reference to
  // this local would no longer reach the function.
  how.completed = [data = how.data](std::string output) { return ActionResult::ok(data(json::Value(std::move(output)), false)); };
  ipc::RequestType request =
      ipc::RequestType::ExecutePythonCode{python_wrapper_script(python->code), python->timeout_secs, python->log_level};
  co_return co_await run_execution(std::move(app), std::move(request), std::move(how));
}

asio::awaitable<ActionOutcome> execute_ue_skill(std::shared_ptr<app::AppHandle> app, ActionArgs args) {
  auto skill = validate_skill_args(args);
  if (!skill) co_return Err{std::move(skill).error()};
  // Both names are copied since the report label and the closures still need them after the
  // request has taken the originals.
  const std::string module = skill->module;
  const std::string function = skill->function;
  Execution how;
  how.report_prefix = "skill";
  how.label = module + "." + function + ": ";
  how.wait_failed = "Waiting for Skill result failed: ";
  how.data = [module, function](json::Value result, bool) {
    json::Value out = success_object();
    out["module"] = module;
    out["function"] = function;
    out["result"] = std::move(result);
    return out;
  };
  how.refused = &refused_with_editor_text;
  how.completed = [module, function, data = how.data](std::string output) {
    // Unlike the other two actions, a skill must finish with JSON. Any other output is a failure
    // that carries the raw text, so that the model can read it.
    auto parsed = json::parse(output);
    if (!parsed) {
      track_error(kReportCategory, "skill_invalid_output: " + module + "." + function);
      return ActionResult::failure("INVALID_OUTPUT: " + output);
    }
    // The execution can succeed while the skill itself reports an error: {"status": "error",
    // "code": "NOT_FOUND", "message": "no asset"} gives the failure "NOT_FOUND: no asset".
    if (auto error = check_ue_response(*parsed)) return ActionResult::failure(std::move(*error));
    return ActionResult::ok(data(std::move(*parsed), false));
  };
  ipc::RequestType request =
      ipc::RequestType::ExecutePythonModule{std::move(skill->module), std::move(skill->function), std::move(skill->args_json)};
  co_return co_await run_execution(std::move(app), std::move(request), std::move(how));
}

asio::awaitable<ActionOutcome> execute_cmd(std::shared_ptr<app::AppHandle> app, ActionArgs args) {
  auto command = validate_command_args(args);
  if (!command) co_return Err{std::move(command).error()};
  // Copied because the command text is moved into the request below, while the label and `data`
  // still use it.
  const std::string cmd = command->cmd;
  Execution how;
  how.report_prefix = "cmd";
  how.label = cmd + ": ";
  how.wait_failed = "Waiting for command result failed: ";
  how.data = [cmd](json::Value output, bool whole) {
    json::Value out = success_object();
    out["cmd"] = cmd;
    // The key tells the two cases apart: "output" holds what the command gave, "result" a whole
    // reply without a known status.
    out[whole ? "result" : "output"] = std::move(output);
    return out;
  };
  // Takes the error text alone, without a code and without a report. {"status": "error", "error":
  // "bad"} gives "bad" here, where refused_with_editor_text would give "UNKNOWN: bad".
  how.refused = [](const json::Value& inner) {
    auto error = inner.find("error");
    if (error != inner.end() && error->is_string()) return ActionResult::failure(error->get<std::string>());
    return ActionResult::failure(std::string(kUnknownErrorText));
  };
  how.completed = [data = how.data](std::string output) { return ActionResult::ok(data(json::Value(std::move(output)), false)); };
  ipc::RequestType request = ipc::RequestType::ExecuteCommand{std::move(command->cmd), std::move(command->args_json)};
  co_return co_await run_execution(std::move(app), std::move(request), std::move(how));
}

}  // namespace drovelith::copilot
