/*
 * Reads loosely typed action arguments into the typed structs the requests are built from. Small
 * helpers fetch one key and check its type; the validate functions chain them and return at the
 * first failure, so the order of the calls decides which error a caller sees. Counts are lenient,
 * falling back or clamping, while texts, lists and objects are strict. Lists and keyword arguments
 * may also arrive as JSON inside a string, and both forms end in the same value. Nothing is kept
 * between calls.
 */
#include "app/copilot/action_validators.hpp"

#include <cmath>
#include <limits>
#include <utility>

namespace drovelith::copilot {

namespace {

// The pointer is borrowed from `args` and valid only as long as the map is. A null result means
// the key is absent; a key holding JSON null gives a valid pointer, so callers test for that
// separately.
const json::Value* find_arg(const ActionArgs& args, std::string_view key) {
  auto it = args.find(key);
  return it == args.end() ? nullptr : &it->second;
}

// Compact JSON text of `value`; our own reader only yields valid text, but a value built
// elsewhere may hold bytes that cannot be written.
Result<std::string, ActionError> compact_text(const json::Value& value) {
  try {
    return value.dump();
  } catch (const json::Value::exception& e) {
    return Err{ActionError::json_error(e.what())};
  }
}

}  // namespace

std::int64_t number_to_i64(const json::Value& number) {
  using Limits = std::numeric_limits<std::int64_t>;
  // Unsigned values go first so that one above 2^63 - 1 is clamped instead of being read as
  // signed.
  if (number.is_number_unsigned()) {
    const auto u = number.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(Limits::max()) ? Limits::max() : static_cast<std::int64_t>(u);
  }
  if (number.is_number_integer()) return number.get<std::int64_t>();
  const double d = number.get<double>();
  if (std::isnan(d)) return 0;
  // 2^63 is exactly representable; anything at or past it is out of range.
  if (d >= 9223372036854775808.0) return Limits::max();
  // Casting a double outside the target range is undefined, so both ends are cut off before the
  // cast. What is left is truncated: 2.9 gives 2 and -2.9 gives -2.
  if (d <= -9223372036854775808.0) return Limits::min();
  return static_cast<std::int64_t>(std::trunc(d));
}

Result<std::string, ActionError> require_text(const ActionArgs& args, std::string_view key) {
  const json::Value* v = find_arg(args, key);
  if (v == nullptr) return Err{ActionError::missing(std::string(key))};
  // A key that holds JSON null is present and so fails here as a wrong type, not as missing.
  if (!v->is_string()) return Err{ActionError::invalid(std::string(key), "string")};
  return v->get<std::string>();
}

Result<std::string, ActionError> require_non_empty_text(const ActionArgs& args, std::string_view key) {
  auto text = require_text(args, key);
  // The test of `text` first lets a missing or wrongly typed value keep its own error.
  if (text && text->empty()) return Err{ActionError::invalid(std::string(key), "non-empty string")};
  return text;
}

Result<std::uint32_t, ActionError> capped_count(const ActionArgs& args, std::string_view key, std::uint32_t fallback,
                                               std::uint32_t cap) {
  const json::Value* v = find_arg(args, key);
  if (v == nullptr || v->is_null()) return fallback;
  if (!v->is_number()) return Err{ActionError::invalid(std::string(key), "number")};
  const std::int64_t n = number_to_i64(*v);
  // Fractions are already cut, so 0.9 arrives as 0 and gives the fallback. The fallback is
  // returned without being compared with the cap, so callers must pass one that fits.
  if (n <= 0) return fallback;
  if (n >= static_cast<std::int64_t>(cap)) return cap;
  // Here 0 < n < cap, so the narrowing cannot lose anything.
  return static_cast<std::uint32_t>(n);
}

Result<SearchArgs, ActionError> validate_search_args(const ActionArgs& args, std::uint32_t default_limit,
                                                     std::uint32_t cap) {
  auto query = require_non_empty_text(args, "query");
  if (!query) return Err{std::move(query).error()};
  auto limit = capped_count(args, "limit", default_limit, cap);
  if (!limit) return Err{std::move(limit).error()};
  return SearchArgs{std::move(*query), *limit};
}

Result<std::vector<std::string>, ActionError> validate_modules(const ActionArgs& args) {
  constexpr std::string_view kKey = "modules";
  const json::Value* v = find_arg(args, kKey);
  if (v == nullptr) return Err{ActionError::missing(std::string(kKey))};
  // Both accepted forms end up in `list`, so the checks after the branches hold for an array and
  // for a text such as ["a","b"] alike.
  json::Value list;
  if (v->is_string()) {
    auto parsed = json::parse(v->get_ref<const std::string&>());
    if (!parsed) {
      return Err{ActionError::invalid(std::string(kKey), "array or valid JSON array string (parse error: " +
                                                             parsed.error().text() + ")")};
    }
    if (!parsed->is_array()) {
      return Err{ActionError::invalid(std::string(kKey), "array (JSON string must contain an array)")};
    }
    list = std::move(*parsed);
  } else if (v->is_array()) {
    list = *v;
  } else {
    return Err{ActionError::invalid(std::string(kKey), "array or JSON array string")};
  }
  if (list.empty()) return Err{ActionError::invalid(std::string(kKey), "non-empty array")};
  std::vector<std::string> names;
  names.reserve(list.size());
  // One element of another type refuses the whole list; empty names and duplicates are kept in
  // their order.
  for (const json::Value& element : list) {
    if (!element.is_string()) return Err{ActionError::invalid(std::string(kKey), "array of strings")};
    names.push_back(element.get<std::string>());
  }
  return names;
}

Result<std::optional<std::string>, ActionError> validate_args_object(const ActionArgs& args,
                                                                    std::string_view arrays_expected) {
  constexpr std::string_view kKey = "args";
  const json::Value* v = find_arg(args, kKey);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (v->is_object()) {
    auto text = compact_text(*v);
    if (!text) return Err{std::move(text).error()};
    return std::optional<std::string>(std::move(*text));
  }
  // Arrays, numbers and flags end here, with the wording the caller chose for its action.
  if (!v->is_string()) return Err{ActionError::invalid(std::string(kKey), std::string(arrays_expected))};
  const std::string& text = v->get_ref<const std::string&>();
  // The empty text counts as no arguments, whereas "{}" is a given, empty object; the result keeps
  // the two apart.
  if (text.empty()) return std::optional<std::string>();
  if (text == "{}") return std::optional<std::string>("{}");
  auto parsed = json::parse(text);
  if (!parsed) {
    return Err{ActionError::invalid(std::string(kKey), "object or valid JSON object string (parse error: " +
                                                           parsed.error().text() + ")")};
  }
  if (!parsed->is_object()) {
    return Err{ActionError::invalid(std::string(kKey), "object (JSON string must contain an object)")};
  }
  // Written out again so a text gives the same form as a real object: { "a" : 1 } becomes {"a":1}.
  auto compact = compact_text(*parsed);
  if (!compact) return Err{std::move(compact).error()};
  return std::optional<std::string>(std::move(*compact));
}

Result<PythonArgs, ActionError> validate_python_args(const ActionArgs& args) {
  PythonArgs out;
  auto code = require_non_empty_text(args, "code");
  if (!code) return Err{std::move(code).error()};
  out.code = std::move(*code);
  // Always ends between 1 and 300: 0 gives 30, 900 gives 300, and only a non-number fails.
  auto timeout = capped_count(args, "timeout", 30, 300);
  if (!timeout) return Err{std::move(timeout).error()};
  out.timeout_secs = *timeout;
  out.log_level = "error";
  // An unknown name or a value of another type is not an error here; the level set above simply
  // stays.
  if (const json::Value* level = find_arg(args, "log_level"); level != nullptr && level->is_string()) {
    const std::string& text = level->get_ref<const std::string&>();
    if (text == "error" || text == "warn" || text == "info") out.log_level = text;
  }
  return out;
}

Result<SkillArgs, ActionError> validate_skill_args(const ActionArgs& args) {
  // Module and function only have to be texts, so empty ones pass, unlike "code" and "cmd".
  auto module = require_text(args, "module");
  if (!module) return Err{std::move(module).error()};
  auto function = require_text(args, "function");
  if (!function) return Err{std::move(function).error()};
  auto kwargs = validate_args_object(args, kSkillArgsExpected);
  if (!kwargs) return Err{std::move(kwargs).error()};
  // A skill request needs an object text, so absent arguments become "{}".
  return SkillArgs{std::move(*module), std::move(*function), kwargs->value_or("{}")};
}

Result<CommandArgs, ActionError> validate_command_args(const ActionArgs& args) {
  auto cmd = require_non_empty_text(args, "cmd");
  if (!cmd) return Err{std::move(cmd).error()};
  auto kwargs = validate_args_object(args, kCommandArgsExpected);
  if (!kwargs) return Err{std::move(kwargs).error()};
  // The optional is handed on as it is, so a command can still tell absent arguments from an empty
  // object.
  return CommandArgs{std::move(*cmd), std::move(*kwargs)};
}

}  // namespace drovelith::copilot
