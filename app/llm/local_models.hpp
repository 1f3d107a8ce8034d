#pragma once
// The models a local model server offers, for the model field of the model form: the page
// command `list_local_models` with the provider ("ollama" or "lmstudio") and the base address the
// user typed (empty: the server's usual one). The list is `GET base/models` (the OpenAI form,
// {"data": [{"id"}]}) and, for Ollama, also `GET root/api/tags` ({"models": [{"name"}]}, where
// root is the base without a final "/v1"): the names of both, each once, in the servers' order.
//
// Fails with "Failed to list models: " and the reason when neither list could be read (the page
// shows its own text for that and keeps the field free for typing).
//
// Thread-safety: any number of calls may run at once; each uses a new HTTP client.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/core/command_result.hpp"
#include "drovelith/support/json_reader.hpp"

namespace drovelith::copilot {

using app::CommandResult;

// The model names in a `/models` answer (data[].id) or an `/api/tags` answer (models[].name);
// nothing for any other shape.
std::vector<std::string> model_names_in(const json::Value& answer);

boost::asio::awaitable<CommandResult> list_local_models(std::string provider, std::optional<std::string> base_url,
                                                        std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace drovelith::copilot
