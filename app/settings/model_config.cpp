#include "app/settings/model_config.hpp"

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <type_traits>
#include <vector>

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

// One field of the model record in both directions: read by the shared record rules, written
// under its key.
template <class R>
struct ModelField {
  json::Field<R> read;
  std::function<void(const R&, json::Value&)> write;
};

template <class T>
json::Value value_of(const T& v) {
  return json::Value(v);
}
template <class T>
json::Value value_of(const std::optional<T>& v) {
  return json::optional_value(v);
}

template <class R, class M, class T>
ModelField<R> model_field(const char* key, T M::*member, Presence presence = Presence::Required) {
  T R::*in_record = member;
  return {json::field({key}, in_record, presence),
          [in_record, key](const R& r, json::Value& out) { out[key] = value_of(r.*in_record); }};
}

// An optional field written only when it holds a value (older files and pages never see it).
template <class R, class M, class T>
ModelField<R> known_only_field(const char* key, std::optional<T> M::*member) {
  std::optional<T> R::*in_record = member;
  return {json::field({key}, in_record, Presence::Defaulted), [in_record, key](const R& r, json::Value& out) {
            if (r.*in_record) out[key] = json::Value(*(r.*in_record));
          }};
}

template <class R>
ModelField<R> temperature_field() {
  json::Field<R> f;
  f.keys = {"temperature"};
  f.presence = Presence::Defaulted;
  f.read = [](json::Source& src, R& r) { return read_temperature(src, r.temperature); };
  f.fill_default = [](R& r) { r.temperature = kDefaultTemperature; };
  return {std::move(f), [](const R& r, json::Value& out) { out["temperature"] = temperature_json(r.temperature); }};
}

// The fields in their order; the full form has the key after `model`.
template <class R>
const std::vector<ModelField<R>>& model_fields() {
  using S = StoredModelConfig;
  static const std::vector<ModelField<R>> fields = [] {
    std::vector<ModelField<R>> f;
    f.push_back(model_field<R>("id", &S::id));
    f.push_back(model_field<R>("name", &S::name));
    f.push_back(model_field<R>("provider", &S::provider));
    f.push_back(model_field<R>("model", &S::model));
    if constexpr (std::is_same_v<R, LLMModelConfig>) f.push_back(model_field<R>("apiKey", &LLMModelConfig::api_key));
    f.push_back(model_field<R>("baseUrl", &S::base_url, Presence::Defaulted));
    f.push_back(model_field<R>("apiProtocol", &S::api_protocol, Presence::Defaulted));
    f.push_back(temperature_field<R>());
    f.push_back(model_field<R>("maxTokens", &S::max_tokens, Presence::Defaulted));
    f.push_back(model_field<R>("validated", &S::validated, Presence::Defaulted));
    f.push_back(model_field<R>("lastValidated", &S::last_validated, Presence::Defaulted));
    f.push_back(model_field<R>("isDefault", &S::is_default, Presence::Defaulted));
    f.push_back(model_field<R>("reasoningEffort", &S::reasoning_effort, Presence::Defaulted));
    f.push_back(known_only_field<R>("toolCalls", &S::tool_calls));
    return f;
  }();
  return fields;
}

template <class R>
json::Record<R> model_record(const char* name) {
  std::vector<json::Field<R>> read;
  for (const auto& f : model_fields<R>()) read.push_back(f.read);
  const std::size_t documented = read.size() - 1;
  json::Record<R> rec = json::record<R>(name, std::move(read));
  // The array form's length in failure texts stays the record's own; `toolCalls`, the check's
  // finding, may follow as one more element.
  rec.array_text = std::string("struct ") + name + " with " + std::to_string(documented) + " elements";
  return rec;
}

template <class R>
json::Value model_json(const R& r) {
  json::Value v = json::Value::object();
  for (const auto& f : model_fields<R>()) f.write(r, v);
  return v;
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
  static const auto rec = model_record<StoredModelConfig>("StoredModelConfig");
  return rec;
}

const json::Record<LLMModelConfig>& LLMModelConfig::json_record() {
  static const auto rec = model_record<LLMModelConfig>("LLMModelConfig");
  return rec;
}

json::Value StoredModelConfig::to_json() const { return model_json(*this); }

json::Value LLMModelConfig::to_json() const { return model_json(*this); }

StoredModelConfig to_stored(const LLMModelConfig& m) { return m; }

LLMModelConfig with_api_key(const StoredModelConfig& m, std::string api_key) {
  return LLMModelConfig{m, std::move(api_key)};
}

}  // namespace drovelith::copilot
