#pragma once
// The three actions that make the editor do something:
//  - execute_python: runs Python code ("code", "timeout" in seconds 1..300 (30), "log_level")
//    and returns what it printed. The code travels inside a wrapper script that captures
//    standard output into the builtins global `__dv_stdout__`; the request's limit is the
//    timeout plus 5 s, a wait for a result that finishes later the timeout itself.
//  - execute_ue_skill: calls "function" of the skill "module" with the keyword arguments
//    "args" (sent as a JSON object text, "{}" for none); 10 s for the reply, 60 s for a result.
//  - execute_cmd: runs the console or shortcut command "cmd" with optional "args"; 10 s, 60 s.
//
// The editor may finish at once (its reply says "success" with the output) or answer "started"
// with an execution id; the action then waits (without the bridge server's mutex) for the
// editor's completion of that id through the server's execution table (a completion that
// arrived before the wait began is taken from there). The useful reply object may be wrapped in
// a member "data".
//
// Failures keep the editor's own words: a reply whose status is "error" is a failure with its
// text for all three (check_ue_response's code + ": " + message for Python and skills, the
// "error" text for commands), and a "started" without an execution id is a failure at once
// rather than a wait for an id that no completion will carry.
//
// Called by execute_action only, after the editor-connected check.
// Thread-safety: as execute_action.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/copilot/action.hpp"
#include "drovelith/ipc/execution.hpp"
#include "drovelith/ipc/ipc_error.hpp"

namespace drovelith::copilot {

boost::asio::awaitable<ActionOutcome> execute_python(std::shared_ptr<app::AppHandle> app, ActionArgs args);
boost::asio::awaitable<ActionOutcome> execute_ue_skill(std::shared_ptr<app::AppHandle> app, ActionArgs args);
boost::asio::awaitable<ActionOutcome> execute_cmd(std::shared_ptr<app::AppHandle> app, ActionArgs args);

// The pieces around the base64 text of the code in the script sent to the editor.
inline constexpr std::string_view kPythonWrapperHead =
    "import sys as _s,io as _i;_b=_i.StringIO();_o=_s.stdout;_s.stdout=_b;exec(__import__('base64').b64decode('";
inline constexpr std::string_view kPythonWrapperTail =
    "').decode('utf-8'));_s.stdout=_o;__import__('builtins').__dv_stdout__=_b.getvalue()";

// kPythonWrapperHead + base64(code's UTF-8 bytes) + kPythonWrapperTail.
std::string python_wrapper_script(std::string_view code);

// The reply limit of an ExecutePythonCode request: timeout_secs × 1000 + 5000 ms, at most the
// largest u32.
std::uint32_t python_request_timeout_ms(std::uint32_t timeout_secs);

// The text of a reply that says "started" without an execution id.
inline constexpr std::string_view kStartedWithoutIdText = "Invalid editor reply: 'started' without an execution_id";

// Waits for the completion of `execution_id`, the server's mutex held only to reach its execution
// table, within
// `timeout_ms`: the outcome, or the bridge error of the wait (ReceiveTimeout once the limit
// passed; ConnectionFailed "Operation cancelled" when the wait for the mutex was cancelled).
boost::asio::awaitable<Result<ipc::ExecutionOutcome, ipc::IPCError>> await_execution_result(
    app::SharedServer server, std::string execution_id, std::uint32_t timeout_ms);

}  // namespace drovelith::copilot
