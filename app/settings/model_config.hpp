#pragma once
// The record of a configured LLM model, in its two forms.
//
// `StoredModelConfig` is the record without its API key: the element of `llmModels` in
// settings.json. Keys live only in the encrypted key file. `LLMModelConfig` is the same record
// with `api_key` added: the element of the in-memory model list, what the model commands exchange
// with the pages and what the client factory turns into a client. Both forms read and write
// through one field table, in which `apiKey` stands after `model` in the full form.
//
// Reading follows the shared record rules (exact keys, unknown keys skipped, a key given twice
// fails, the array form with the values in field order). `id`, `name`, `provider`, `model` (and
// `apiKey` for the full record) are required; every other field may be absent or null where it is
// optional. `temperature` takes any JSON number and keeps the nearest 32-bit float; a number beyond
// the float range is refused, so a saved record never holds a temperature it cannot read back.
//
// Writing puts every field in field order, absent optional values as null, the temperature as the
// shortest decimal that reads back as the same float ("0.7", "1.0"). `toolCalls` (whether the
// model's check saw it call a tool) is written only once it is known, after every other field.
//
// Thread-safety: plain values; copies share nothing.

#include <cstdint>
#include <optional>
#include <string>

#include "drovelith/support/json_reader.hpp"

namespace drovelith::copilot {

// The 32-bit float nearest to 0.7.
inline constexpr float kDefaultTemperature = 0.7f;

struct StoredModelConfig {
  std::string id;
  std::string name;
  std::string provider;
  std::string model;
  std::optional<std::string> base_url;
  std::optional<std::string> api_protocol;
  float temperature = kDefaultTemperature;
  std::optional<std::uint32_t> max_tokens;
  bool validated = false;
  std::optional<std::string> last_validated;
  bool is_default = false;
  std::optional<std::string> reasoning_effort;
  std::optional<bool> tool_calls;  // absent until a check has told

  static const json::Record<StoredModelConfig>& json_record();
  // The twelve keys in field order (and `toolCalls` when known).
  json::Value to_json() const;
  bool operator==(const StoredModelConfig&) const = default;
};

struct LLMModelConfig : StoredModelConfig {
  std::string api_key;  // the empty text means no key

  static const json::Record<LLMModelConfig>& json_record();
  // The thirteen keys in field order (and `toolCalls` when known); `dump()` of it is the compact
  // form the pages receive.
  json::Value to_json() const;
  bool operator==(const LLMModelConfig&) const = default;
};

// The record without its key.
StoredModelConfig to_stored(const LLMModelConfig& model);
// The stored record with `api_key` inserted.
LLMModelConfig with_api_key(const StoredModelConfig& model, std::string api_key);

// The JSON number of a temperature (shortest decimal of the float), or null when it is not finite.
json::Value temperature_json(float t);

}  // namespace drovelith::copilot
