#pragma once
// The argument checks of the editor actions. Each reads what it needs from an ActionArgs map and
// gives the value the request carries, or the ActionError that stops the call before anything is
// sent. The checks of one action run in a fixed order and the first failure wins.
//
// Pure functions; thread-compatible.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/copilot/action.hpp"
#include "drovelith/support/json_reader.hpp"
#include "drovelith/support/result.hpp"

namespace drovelith::copilot {

// A JSON number as a signed 64-bit value: integers as they are (an unsigned one above the range
// as the largest value), fractions cut toward zero, NaN as 0, values beyond the range as its
// nearest end. REQUIRES: number.is_number().
std::int64_t number_to_i64(const json::Value& number);

// args[key] as a non-empty text: missing, not a text ("string") or empty ("non-empty string").
Result<std::string, ActionError> require_non_empty_text(const ActionArgs& args, std::string_view key);
// args[key] as a text, the empty one included: missing, or not a text ("string").
Result<std::string, ActionError> require_text(const ActionArgs& args, std::string_view key);

// A positive count with a default and a cap: missing, null, 0 or below give `fallback`, a number
// above `cap` gives `cap`; anything but a number is refused ("number").
Result<std::uint32_t, ActionError> capped_count(const ActionArgs& args, std::string_view key, std::uint32_t fallback,
                                               std::uint32_t cap);

struct SearchArgs {
  std::string query;
  std::uint32_t limit = 0;
  bool operator==(const SearchArgs&) const = default;
};

// "query" (a non-empty text; blanks pass) and "limit" (capped_count).
Result<SearchArgs, ActionError> validate_search_args(const ActionArgs& args, std::uint32_t default_limit = 10,
                                                     std::uint32_t cap = 50);

// "modules": an array of texts, or a text holding one; not empty.
Result<std::vector<std::string>, ActionError> validate_modules(const ActionArgs& args);

// "args", the keyword arguments of a skill or command, as compact JSON text; nothing when
// missing, null or the empty text. `arrays_expected` is the expected text for an array, number
// or flag.
Result<std::optional<std::string>, ActionError> validate_args_object(const ActionArgs& args,
                                                                    std::string_view arrays_expected);

inline constexpr std::string_view kSkillArgsExpected =
    "object or JSON object string (arrays not supported, use object for kwargs)";
inline constexpr std::string_view kCommandArgsExpected = "object or JSON object string (arrays not supported)";

struct PythonArgs {
  std::string code;
  std::uint32_t timeout_secs = 30;  // 1 to 300
  std::string log_level;            // "error", "warn" or "info"
  bool operator==(const PythonArgs&) const = default;
};

// "code" (non-empty text), "timeout" (seconds: default 30, cap 300), "log_level" (anything but
// the three names gives "error").
Result<PythonArgs, ActionError> validate_python_args(const ActionArgs& args);

struct SkillArgs {
  std::string module;
  std::string function;
  std::string args_json;  // "{}" when none were given
  bool operator==(const SkillArgs&) const = default;
};
Result<SkillArgs, ActionError> validate_skill_args(const ActionArgs& args);

struct CommandArgs {
  std::string cmd;
  std::optional<std::string> args_json;
  bool operator==(const CommandArgs&) const = default;
};
Result<CommandArgs, ActionError> validate_command_args(const ActionArgs& args);

}  // namespace drovelith::copilot
