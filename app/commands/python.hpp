#pragma once
// execute_ue_command: runs a Python module inside the editor from a one-line command and waits
// until the editor reports the run finished.
//
// The one command form is `py <script> [args...]`: words split at white space (every Unicode
// White_Space character; no quoting), the script name without its trailing ".py" suffixes, the
// remaining words as a JSON array of strings. The command asks the editor, over the bridge, to
// call `main` of that module with those arguments (ExecutePythonModule, reply within 5 s). A
// reply with status "success" is the result as it stands; a reply with status "started" names an
// execution id, and the command then watches the bridge's incoming events for the
// PythonExecutionCompleted of that id, up to `timeoutSecs` (60 when absent), answering
// {"success":true,"output":...} or rejecting with the run's error.
//
// The subscription to the incoming events is made before the request leaves, so a completion
// that arrives at once is not missed. Nothing outlives the call: the connection record is only
// read, and nothing is registered with the bridge's execution table, so a completion that
// arrives after the command gave up is ignored.
//
// Arguments (keys of the invoke's object): `command` (text, required), `timeoutSecs` (unsigned
// 32-bit seconds; absent or null: 60), read by the dispatcher. State: `server` and `ueInfo` (this command's key for the
// connection record).
//
// Thread-safety: may run at any time beside anything else. It holds the server's mutex briefly
// to subscribe and then for the whole request (up to 5 s), the record's read lock only for the
// connection check, and nothing during the wait.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/connection.hpp"
#include "app/core/shared_state.hpp"
#include "drovelith/support/json_reader.hpp"
#include "drovelith/support/result.hpp"

namespace drovelith::app {

// The rejection while the editor is not connected.
inline constexpr std::string_view kUENotConnectedText = "UE 未连接。请先启动 Unreal Editor 并确保 Drovelith 插件已加载。";
// The reply time limit of the ExecutePythonModule request, in milliseconds.
inline constexpr std::uint32_t kExecuteModuleTimeoutMs = 5000;
// The completion wait when timeoutSecs is absent.
inline constexpr std::uint32_t kDefaultExecutionTimeoutSecs = 60;

// The words of `text`, split at runs of Unicode White_Space characters; no empty words.
std::vector<std::string> split_command_words(std::string_view text);

// What a `py` command asks the editor to run.
struct PythonModuleCall {
  std::string module;     // the script name without trailing ".py" suffixes
  std::string args_json;  // the remaining words as a compact JSON array of strings
};

// Parses a command line, rejecting with "Empty command", "Unsupported command type: <word>. Only
// 'py' commands are supported." or "Missing Python script name".
Result<PythonModuleCall, std::string> parse_py_command(std::string_view command);

// The command: resolves with a JSON string (the editor's reply text, or the completion text) or
// rejects with an error text.
boost::asio::awaitable<CommandResult> execute_ue_command(std::string command, std::optional<std::uint32_t> timeout_secs,
                                                         SharedServer server, SharedUEInfo ueInfo);

}  // namespace drovelith::app
