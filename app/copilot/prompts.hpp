#pragma once
// The system prompt of an agent run.
//
// The prompt tells the model who it is and how to use the editor tools (two fixed texts), which
// actions the chat page offers in this request, what the editor currently shows (the readables,
// each long value cut near 32000 bytes with a notice of its full length), and, when the agent
// settings name one of "en", "zh-CN" or "zh-TW", in which language to answer. It is built once per
// run and sent unchanged with every model call of that run.
//
// Thread-safety: pure functions over their arguments; the fixed texts are immutable.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/agui/types.hpp"
#include "drovelith/support/json_reader.hpp"

namespace drovelith::copilot {

// The fixed texts, each ending with one line feed.
extern const std::string_view kBasePrompt;
extern const std::string_view kSkillProtocol;

// Readable values longer than this many bytes are cut.
inline constexpr std::size_t kReadableValueLimit = 32000;

// One readable ready for the prompt. `full_length` counts the characters (Unicode scalar values)
// of the value before any cut.
struct PreparedReadable {
  std::string name;
  std::string description;
  std::string value;
  std::uint64_t full_length = 0;
  bool truncated = false;
};

// One action ready for the prompt: its parameters as one line per parameter, or "无参数".
struct ActionSummary {
  std::string name;
  std::string description;
  std::string parameters;
};

// The readables in order, each value over `kReadableValueLimit` bytes cut at a line feed or space
// shortly before byte 31938 (never inside a character) and followed by a notice of its length.
std::vector<PreparedReadable> prepare_readables(const std::vector<ReadableDefinition>& readables);

// The actions in order, with their parameter texts.
std::vector<ActionSummary> summarize_actions(const std::vector<ActionDefinition>& actions);

// "  - name: type[ (必需)][ - description]" for one parameter of a JSON schema's "properties".
std::string format_parameter_line(std::string_view name, const json::Value& schema,
                                  const std::vector<std::string>& required);

// The whole system prompt. `response_language` is the agent setting `responseLanguage`;
// values other than "en", "zh-CN" and "zh-TW" add no language directive.
std::string build_system_prompt(const std::vector<PreparedReadable>& readables,
                                const std::vector<ActionSummary>& actions, std::string_view response_language);

}  // namespace drovelith::copilot
