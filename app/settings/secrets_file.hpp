#pragma once
// secrets.enc: the encrypted API keys, beside settings.json.
//
// The file is {"version": 1, "keys": {"llm_" + model id: entry, ...}}, where each entry is the
// key-file cipher's text of one API key (see app/crypto.hpp). Only models with a non-empty key
// have an entry. Reading follows the shared record rules: both keys are required, unknown keys are
// skipped, a key given twice fails, the array form is [version, keys]; `version` is accepted
// whatever its value. Writing is the same pretty form as settings.json.
//
// Thread-safety: plain values; the functions touch only their arguments.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drovelith/support/json_reader.hpp"

namespace drovelith::copilot {

inline constexpr char kSecretsFileName[] = "secrets.enc";

// "llm_" + id.
std::string secret_entry_name(std::string_view model_id);

struct SecretsFile {
  std::uint32_t version = 1;
  // Entry names and texts in file order; a name given twice keeps its last text.
  std::vector<std::pair<std::string, std::string>> keys;

  static const json::Record<SecretsFile>& json_record();

  // The text of the entry called `name`, or nullptr.
  const std::string* find(std::string_view name) const;
  // Sets the entry `name`, replacing an existing one in its place.
  void set(std::string name, std::string text);
};

// Parses the text of secrets.enc (failures positioned; only white space may follow the value).
json::ReadResult<SecretsFile> parse_secrets_text(std::string_view text);

// The exact text written to secrets.enc.
std::string secrets_text(const SecretsFile& file);

}  // namespace drovelith::copilot
