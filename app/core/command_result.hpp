#pragma once
// CommandResult: what every page command answers: its JSON value, or the error text the page's
// call is rejected with. The dispatcher (app/program/dispatcher.hpp) reads and checks a command's
// arguments before its body runs, so a body gets typed values and never reads the page's JSON.

#include <string>

#include "drovelith/support/json_reader.hpp"
#include "drovelith/support/result.hpp"

namespace drovelith::app {

using CommandResult = Result<json::Value, std::string>;

}  // namespace drovelith::app
