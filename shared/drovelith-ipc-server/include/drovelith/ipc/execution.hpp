#pragma once
// ExecutionOutcome: the result of one editor execution (a Python, skill or command run), as the
// editor reports it in its PythonExecutionCompleted event, without the execution id. A waiter
// emptied by a reset or a lost connection receives one too: success false, no output, and the
// reason code (for example "SESSION_RESET") as its error.
//
// A plain value.

#include <optional>
#include <string>

namespace drovelith::ipc {

struct ExecutionOutcome {
  bool success = false;
  std::optional<std::string> output;  // captured output
  std::optional<std::string> error;   // the editor's error text, or a reason code

  // The answer handed to a waiter that is failed with `reason`.
  static ExecutionOutcome failed(std::string reason) { return {false, std::nullopt, std::move(reason)}; }

  bool operator==(const ExecutionOutcome&) const = default;
};

}  // namespace drovelith::ipc
