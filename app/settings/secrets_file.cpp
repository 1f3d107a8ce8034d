/*
 * Turns the text of the key file into a SecretsFile and back. Parsing goes through json_record,
 * whose `keys` field is read by a hand-written loop that passes each pair to SecretsFile::set, so
 * parsing and later edits share one replace-or-append rule. Entry texts pass through as they
 * stand; nothing here encrypts or decrypts them.
 */
#include "app/settings/secrets_file.hpp"

namespace drovelith::copilot {
namespace {

// The `keys` map: an object whose values are texts.
json::Status read_keys(json::Source& src, std::vector<std::pair<std::string, std::string>>& out) {
  auto shape = src.begin_record("a map");
  if (!shape) return Err{std::move(shape).error()};
  SecretsFile acc;
  // The loop sits in a lambda so that each of its exits, failures included, still goes through
  // end_record below with its status.
  json::Status body = [&]() -> json::Status {
    if (*shape == json::Shape::Seq) return Err{json::invalid_type_error("sequence", "a map")};
    for (;;) {
      auto key = src.next_key();
      if (!key) return Err{std::move(key).error()};
      if (!key->has_value()) return {};
      if (auto s = src.begin_value(); !s) return s;
      std::string text;
      if (auto s = json::read_into(src, text); !s) return s;
      acc.set(std::move(**key), std::move(text));
    }
  }();
  if (auto end = src.end_record(*shape, std::move(body)); !end) return end;
  // Assigned only once the object has closed, so a failed read leaves the caller's entries
  // untouched.
  out = std::move(acc.keys);
  return {};
}

}  // namespace

std::string secret_entry_name(std::string_view model_id) { return "llm_" + std::string(model_id); }

const json::Record<SecretsFile>& SecretsFile::json_record() {
  static const auto rec = [] {
    json::Field<SecretsFile> keys;
    keys.keys = {"keys"};
    keys.presence = json::Presence::Required;
    keys.read = [](json::Source& src, SecretsFile& f) { return read_keys(src, f.keys); };
    return json::record<SecretsFile>("SecretsFile", {
        json::field({"version"}, &SecretsFile::version),
        std::move(keys),
    });
  }();
  return rec;
}

const std::string* SecretsFile::find(std::string_view name) const {
  for (const auto& [k, v] : keys) {
    if (k == name) return &v;
  }
  return nullptr;
}

void SecretsFile::set(std::string name, std::string text) {
  for (auto& [k, v] : keys) {
    if (k == name) {
      v = std::move(text);
      return;
    }
  }
  keys.emplace_back(std::move(name), std::move(text));
}

json::ReadResult<SecretsFile> parse_secrets_text(std::string_view text) { return json::from_text<SecretsFile>(text); }

std::string secrets_text(const SecretsFile& file) {
  json::Value v = json::Value::object();
  v["version"] = file.version;
  json::Value keys = json::Value::object();
  for (const auto& [k, t] : file.keys) keys[k] = t;
  v["keys"] = std::move(keys);
  // The replacing handler writes U+FFFD for invalid UTF-8, where the default one would throw.
  return v.dump(2, ' ', false, json::Value::error_handler_t::replace);
}

}  // namespace drovelith::copilot
