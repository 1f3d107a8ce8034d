#pragma once
// Scenario: how editor-sim behaves on one connection, read from a JSON file (see README.md):
//
//   {
//     "bridgeVersion": "0.1.0",       // sent as VersionCheck on connecting; null sends none
//     "answerHeartbeats": true,       // false leaves every Heartbeat unanswered
//     "onConnect": [ <commands> ],    // run after the version check, as if typed on stdin
//     "replies": {                    // one entry per request kind, by its variant name
//       "GetCurrentContext": {"success": true, "data": {...}, "error": null, "delayMs": 0},
//       "ExecutePythonCode": {"execution": {"executionId": "e1", "delayMs": 100, "success": true,
//                                           "output": "done", "error": null}},
//       "SearchUESkills":    {"noReply": true}
//     }
//   }
//
// A reply is sent delayMs after its request, with `data` written as compact JSON text (absent
// when null or missing), or `dataText` as it is, or the bytes of `dataHex`. An `execution` also sends a PythonExecutionCompleted event its own
// delayMs after the reply; when the reply has no data of its own it says
// {"status":"started","execution_id":<id>}, and a missing executionId is a fresh UUID per
// request; with beforeReply the event goes first. `disconnect` closes the connection once the
// reply is out (after the execution's delayMs), as an editor that quits mid-run. A request kind
// without an entry is answered with success false and the error
// "editor-sim: no reply for <Kind>".
//
// Plain values; thread-compatible.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drovelith/support/json_reader.hpp"
#include "drovelith/support/result.hpp"
#include "sim_json.hpp"

namespace drovelith::editor_sim {

struct ExecutionScript {
  std::optional<std::string> executionId;  // none: a fresh UUID for each request
  std::uint32_t delayMs = 0;
  bool success = true;
  std::optional<std::string> output;
  std::optional<std::string> error;
  bool beforeReply = false;  // send the completion first, delayMs after the request

  static const json::Record<ExecutionScript>& json_record();
};

struct ReplyScript {
  bool success = true;
  std::optional<json::Value> data;
  std::optional<std::string> error;
  std::uint32_t delayMs = 0;
  bool noReply = false;
  std::optional<ExecutionScript> execution;
  std::optional<std::string> dataText;  // the data bytes as this text, unchanged (not JSON, say)
  std::optional<std::string> dataHex;   // the data bytes in hexadecimal (not UTF-8, say)
  bool disconnect = false;              // close the connection after the reply, instead of completing

  static const json::Record<ReplyScript>& json_record();
};

// The bytes written by `hex` (two digits each, either case); nothing when it is not hexadecimal.
std::optional<std::vector<std::uint8_t>> hex_bytes(std::string_view hex);

// Reads one reply entry for the request kind `kind`, checking the kind and the fields.
Result<ReplyScript, std::string> reply_from_json(std::string_view kind, const json::Value& value);

struct Scenario {
  std::optional<std::string> bridgeVersion = "0.1.0";
  bool answerHeartbeats = true;
  std::vector<Command> onConnect;
  std::map<std::string, ReplyScript, std::less<>> replies;  // by request variant name
};

// Reads a scenario from JSON text; errors carry the reader's position, or name the entry
// ("replies: unknown request kind `X`", "onConnect[2]: ...").
Result<Scenario, std::string> scenario_from_text(std::string_view text);
// Reads the file at `path`.
Result<Scenario, std::string> load_scenario(const std::string& path);
// The built-in scenario for trying the program without an editor: a small Blueprint project,
// empty search results, executions that succeed after 200 ms.
Scenario default_scenario();
// Its JSON text.
std::string_view default_scenario_text();

}  // namespace drovelith::editor_sim
