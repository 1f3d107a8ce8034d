#pragma once
// settings.json: every user setting and the model configurations without their API keys.
//
// The file is the only store of these settings: every use reads and parses the whole file again,
// every change reads it, replaces one part and writes the whole record back. `AppSettings` is the
// whole file; its sections have defaults for every key, so {} reads as all defaults and a missing
// file reads as `AppSettings{}` without being created.
//
// Reading follows the shared record rules; failures carry " at line L column C". `fontSize` also
// takes "small" (12), "medium" (14), "large" (16) or a text of decimal digits (an optional leading
// "+"), and integers in the unsigned 32-bit range.
//
// Writing is the pretty form: keys in field order, two spaces per level, `llmModels` as [] when
// empty, no line break after the final brace. The file is replaced whole (temporary file in the
// same folder, flushed, renamed), so a reader never sees half of it and a crash leaves the old or
// the new file. These functions do not serialise read-change-write cycles; `LLMConfigManager` does.
//
// Thread-safety: the records are plain values; the functions touch only their arguments and the file.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings/config_error.hpp"
#include "app/settings/model_config.hpp"
#include "drovelith/support/json_reader.hpp"
#include "drovelith/support/result.hpp"
#include "platform/file_io.hpp"

namespace drovelith::copilot {

inline constexpr char kSettingsFileName[] = "settings.json";

// The chat modes' names as stored, the default first.
inline constexpr std::array<std::string_view, 4> kChatModeNames = {"askBeforeEdit", "autoEdit", "plan", "justChat"};

struct AgentSettings {
  std::uint32_t max_agentic_iterations = 50;
  std::string response_language = "system";
  // A run ends when the model provider sends nothing for this long; 0: no limit.
  std::uint32_t provider_silence_timeout_secs = 300;
  // How the chat's tool calls are carried out: "askBeforeEdit", "autoEdit", "plan" or
  // "justChat" (app/copilot/approvals.hpp). Changed only by set_chat_mode.
  std::string chat_mode = "askBeforeEdit";
  // The tools the user chose to always allow; changed only by an approval and by revoke_tool_rule.
  std::vector<std::string> always_allow_tools;

  static const json::Record<AgentSettings>& json_record();
  json::Value to_json() const;
  bool operator==(const AgentSettings&) const = default;
};

struct AppearanceSettings {
  std::string theme = "dark";
  std::string language = "system";
  std::string font_family = "system";
  std::uint32_t font_size = 14;

  static const json::Record<AppearanceSettings>& json_record();
  json::Value to_json() const;
  bool operator==(const AppearanceSettings&) const = default;
};

struct GlobalHotkeySettings {
  std::string toggle_sidebar = "Ctrl+Shift+S";

  static const json::Record<GlobalHotkeySettings>& json_record();
  json::Value to_json() const;
  bool operator==(const GlobalHotkeySettings&) const = default;
};

struct LocalHotkeySettings {
  std::string send_message = "Enter";

  static const json::Record<LocalHotkeySettings>& json_record();
  json::Value to_json() const;
  bool operator==(const LocalHotkeySettings&) const = default;
};

struct HotkeySettings {
  GlobalHotkeySettings global;
  LocalHotkeySettings local;

  static const json::Record<HotkeySettings>& json_record();
  json::Value to_json() const;
  bool operator==(const HotkeySettings&) const = default;
};

// The MCP endpoint (app/mcp): off until the user turns it on; its token is in secrets.enc.
struct McpServerSettings {
  bool enabled = false;
  std::uint32_t port = 47821;

  static const json::Record<McpServerSettings>& json_record();
  json::Value to_json() const;
  bool operator==(const McpServerSettings&) const = default;
};

struct AppSettings {
  std::uint32_t version = 0;  // carried through unchanged; nothing interprets it
  std::vector<StoredModelConfig> llm_models;
  AgentSettings agent;
  AppearanceSettings appearance;
  HotkeySettings hotkeys;
  bool first_run_completed = false;
  bool analytics_enabled = true;
  McpServerSettings mcp_server;

  static const json::Record<AppSettings>& json_record();
  json::Value to_json() const;
  bool operator==(const AppSettings&) const = default;
};

// The font-size rule for `fontSize` in the file and in command arguments, on a parsed value.
// Failures carry no position.
json::ReadResult<std::uint32_t> font_size_from_value(const json::Value& v);

// The exact text `save_settings` writes.
std::string settings_text(const AppSettings& settings);

// Parses the text of settings.json (failures positioned; only white space may follow the value).
json::ReadResult<AppSettings> parse_settings_text(std::string_view text);

// Reads folder/settings.json. No file (its status cannot be read): the defaults. Unreadable file or
// bytes that are not UTF-8: `FileSystem`. Malformed content: `Format`. Never writes.
Result<AppSettings, ConfigError> load_settings(const std::filesystem::path& folder);

// Creates the folder (and its parents) and replaces folder/settings.json with `settings` whole.
// A failure gives `FileSystem`; the file on disk is then the old one.
Result<void, ConfigError> save_settings(const std::filesystem::path& folder, const AppSettings& settings,
                                        const platform::AtomicWriteOptions& options = {});

// `analyticsEnabled` of the file (true when there is no file), or the error of `load_settings`.
Result<bool, ConfigError> load_analytics_enabled(const std::filesystem::path& folder);

}  // namespace drovelith::copilot
