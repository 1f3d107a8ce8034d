#include "app/settings/model_config.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace drovelith::copilot {
namespace {

using json::Presence;

// The nearest float of any JSON number; numbers beyond the float range are refused.
json::Status read_temperature(json::Source& src, float& out) {
  auto d = src.floating("f32");
  if (!d) return Err{std::move(d).error()};
  const auto f = static_cast<float>(*d);
  if (!std::isfinite(f)) {
    auto e = json::invalid_value_error("floating point `" + json::format_float(*d) + "`", "a finite f32");
    return Err{src.at_value(std::move(e))};
  }
  out = f;
  return {};
}

template <class R>
json::Field<R> temperature_field() {
  json::Field<R> f;
  f.keys = {"temperature"};
  f.presence = Presence::Defaulted;
  f.read = [](json::Source& src, R& r) { return read_temperature(src, r.temperature); };
  f.fill_default = [](R& r) { r.temperature = kDefaultTemperature; };
  return f;
}

}  // namespace

json::Value temperature_json(float t) {
  if (!std::isfinite(t)) return json::Value(nullptr);
  // The shortest digits of the float, held in the double they name, so that the JSON writer's
  // shortest double form prints exactly those digits.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, t);
  double d = t;
  if (ec == std::errc()) std::from_chars(buf, end, d);
  return json::Value(d);
}

const json::Record<StoredModelConfig>& StoredModelConfig::json_record() {
  using S = StoredModelConfig;
  static const auto rec = json::record<S>("StoredModelConfig", {
      json::field({"id"}, &S::id),
      json::field({"name"}, &S::name),
      json::field({"provider"}, &S::provider),
      json::field({"model"}, &S::model),
      json::field({"baseUrl"}, &S::base_url, Presence::Defaulted),
      json::field({"apiProtocol"}, &S::api_protocol, Presence::Defaulted),
      temperature_field<S>(),
      json::field({"maxTokens"}, &S::max_tokens, Presence::Defaulted),
      json::field({"validated"}, &S::validated, Presence::Defaulted),
      json::field({"lastValidated"}, &S::last_validated, Presence::Defaulted),
      json::field({"isDefault"}, &S::is_default, Presence::Defaulted),
      json::field({"reasoningEffort"}, &S::reasoning_effort, Presence::Defaulted),
  });
  return rec;
}

const json::Record<LLMModelConfig>& LLMModelConfig::json_record() {
  using M = LLMModelConfig;
  static const auto rec = json::record<M>("LLMModelConfig", {
      json::field({"id"}, &M::id),
      json::field({"name"}, &M::name),
      json::field({"provider"}, &M::provider),
      json::field({"model"}, &M::model),
      json::field({"apiKey"}, &M::api_key),
      json::field({"baseUrl"}, &M::base_url, Presence::Defaulted),
      json::field({"apiProtocol"}, &M::api_protocol, Presence::Defaulted),
      temperature_field<M>(),
      json::field({"maxTokens"}, &M::max_tokens, Presence::Defaulted),
      json::field({"validated"}, &M::validated, Presence::Defaulted),
      json::field({"lastValidated"}, &M::last_validated, Presence::Defaulted),
      json::field({"isDefault"}, &M::is_default, Presence::Defaulted),
      json::field({"reasoningEffort"}, &M::reasoning_effort, Presence::Defaulted),
  });
  return rec;
}

json::Value StoredModelConfig::to_json() const {
  json::Value v = json::Value::object();
  v["id"] = id;
  v["name"] = name;
  v["provider"] = provider;
  v["model"] = model;
  v["baseUrl"] = json::optional_value(base_url);
  v["apiProtocol"] = json::optional_value(api_protocol);
  v["temperature"] = temperature_json(temperature);
  v["maxTokens"] = json::optional_value(max_tokens);
  v["validated"] = validated;
  v["lastValidated"] = json::optional_value(last_validated);
  v["isDefault"] = is_default;
  v["reasoningEffort"] = json::optional_value(reasoning_effort);
  return v;
}

json::Value LLMModelConfig::to_json() const {
  json::Value v = json::Value::object();
  v["id"] = id;
  v["name"] = name;
  v["provider"] = provider;
  v["model"] = model;
  v["apiKey"] = api_key;
  v["baseUrl"] = json::optional_value(base_url);
  v["apiProtocol"] = json::optional_value(api_protocol);
  v["temperature"] = temperature_json(temperature);
  v["maxTokens"] = json::optional_value(max_tokens);
  v["validated"] = validated;
  v["lastValidated"] = json::optional_value(last_validated);
  v["isDefault"] = is_default;
  v["reasoningEffort"] = json::optional_value(reasoning_effort);
  return v;
}

StoredModelConfig to_stored(const LLMModelConfig& m) {
  return StoredModelConfig{m.id,          m.name,        m.provider,  m.model,          m.base_url,
                           m.api_protocol, m.temperature, m.max_tokens, m.validated,      m.last_validated,
                           m.is_default,   m.reasoning_effort};
}

LLMModelConfig with_api_key(const StoredModelConfig& m, std::string api_key) {
  return LLMModelConfig{m.id,          m.name,       m.provider,       m.model,      std::move(api_key),
                        m.base_url,    m.api_protocol, m.temperature,  m.max_tokens, m.validated,
                        m.last_validated, m.is_default, m.reasoning_effort};
}

}  // namespace drovelith::copilot
