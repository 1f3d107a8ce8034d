#pragma once
// Reading one argument of a page command from the invoke's JSON object, with the failure text the
// page sees. Shared by every command module until the dispatcher reads arguments itself.

#include <string>
#include <string_view>

#include "drovelith/support/json_reader.hpp"
#include "drovelith/support/result.hpp"

namespace drovelith::app {

// The argument `key` of `command`, read by its type's rules; the failure names both.
template <class T>
Result<T, std::string> command_argument(const json::Value& args, std::string_view command, std::string_view key) {
  const std::string prefix = "invalid argument `" + std::string(key) + "` of command " + std::string(command) + ": ";
  if (!args.is_object()) return Err{prefix + "the arguments are not an object"};
  auto it = args.find(std::string(key));
  if (it == args.end()) return Err{prefix + "missing value"};
  auto value = json::from_value<T>(*it);
  if (!value) return Err{prefix + value.error().text()};
  return std::move(*value);
}

}  // namespace drovelith::app
