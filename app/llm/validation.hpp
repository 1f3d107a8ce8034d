#pragma once
// Model validation: the page command `validate_llm_model` tells whether a configured model
// reaches its provider with its API key. It builds the model's client first (so configuration
// errors show before anything goes over the network), sends one small test request chosen by
// the client's provider label under a 10-second limit, records the outcome on the model
// (`validated`, `lastValidated`) and saves the model list.
//
// Then, when the model reached its provider, a second small request asks whether the model calls
// tools: one tool (`ping`) offered and the model asked to call it, under the same limit. A call
// of it means "supported", an answer without one "not supported"; a request that fails or runs
// out of time tells nothing, and the first request's result stands alone. The outcome is the
// answer's `toolCalls` and is recorded on the model with the validation.
//
// The answer texts are the user's (Chinese); the API key never appears in one.
//
// Thread-safety: any number of validations may run at once; each writes only its own model's
// two fields and then saves the list. The check itself holds no lock.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "app/settings/commands.hpp"
#include "app/settings/config_manager.hpp"
#include "app/settings/model_config.hpp"
#include "drovelith/support/clock.hpp"
#include "drovelith/support/json_reader.hpp"

namespace drovelith::copilot {

struct ValidationOptions {
  // Limit of the whole test exchange.
  std::chrono::milliseconds timeout{10'000};
  // The fixed addresses of the tests (tests point them at a local server).
  std::string deepseek_models_url = "https://api.deepseek.com/v1/models";
  std::string openai_base_url = "https://api.openai.com/v1";
  std::string anthropic_messages_url = "https://api.anthropic.com/v1/messages";
  const WallClock* clock = nullptr;  // nullptr: the system clock (for `lastValidated`)
  bool check_tool_calls = true;      // the second request
};

struct ModelValidationResult {
  bool valid = false;
  std::optional<std::string> error;  // present exactly when !valid
  std::optional<bool> tool_calls;    // what the second request told, when it told

  // {"valid": true} (with "toolCalls" when known) or {"valid": false, "error": text}.
  json::Value to_json() const;
  bool operator==(const ModelValidationResult&) const = default;
};

// `t` in UTC as RFC 3339 with the offset "+00:00" and the fraction of the second in 3, 6 or 9
// digits, the fewest that hold it exactly (none when it is zero).
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

// Steps without state: the client check, the test request of `model` and the tool-call check.
// Sends at most two requests, from new HTTP clients.
boost::asio::awaitable<ModelValidationResult> check_llm_model(LLMModelConfig model, ValidationOptions options);

// The command: the model `id`. Fails with "模型未找到: " + id when no model has that id (nothing changes);
// otherwise answers the result as JSON, after recording it on the model and saving the list. A
// failed save, or a model removed meanwhile, does not change the answer.
// REQUIRES: `state` outlives the call.
boost::asio::awaitable<CommandResult> validate_llm_model(std::string id, LLMConfigManager& state,
                                                         ValidationOptions options = {});

}  // namespace drovelith::copilot
