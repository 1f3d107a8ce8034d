/*
 * Maps settings.json to AppSettings and back. Loading reads the bytes, checks their encoding and
 * parses them through the nested json_record tables; saving builds one JSON tree from the
 * sections' to_json methods, prints it and replaces the file atomically. The key names stand both
 * in the tables and in to_json, so a new setting has to be added to both or it is lost on one of
 * the two ways. Font sizes have a reader of their own because they come as numbers or as texts.
 */
#include "app/settings/settings.hpp"

#include "platform/file_io.hpp"

#include <system_error>

#include "drovelith/support/utf8.hpp"

namespace drovelith::copilot {
namespace {

using json::Presence;

constexpr char kFontSizeExpected[] = "a number (12-20) or a string (\"small\"/\"medium\"/\"large\")";

// A text font size: the three words, else decimal digits after at most one "+", at most 2^32-1.
json::ReadResult<std::uint32_t> font_size_from_text(const std::string& s) {
  // The words match exactly, so "Small" falls through to the digit loop and is refused at its
  // first letter.
  if (s == "small") return 12u;
  if (s == "medium") return 14u;
  if (s == "large") return 16u;
  // "+16" starts at the 1 and gives 16; "++16" meets the second plus in the loop and fails.
  std::size_t i = (!s.empty() && s[0] == '+') ? 1 : 0;
  std::uint64_t v = 0;
  bool any = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') {
      // Clearing the flag also discards digits already read: "14px" has reached 14 when the p
      // refuses it.
      any = false;
      break;
    }
    any = true;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so v is at most 4294967295 before the next multiplication and 64
    // bits cannot overflow. "4294967296" is refused at its last digit.
    if (v > 0xFFFFFFFFull) {
      any = false;
      break;
    }
  }
  // An empty text and a lone "+" end here too, as neither sets the flag.
  if (!any) return Err{json::custom_error("invalid font size string: " + s)};
  return static_cast<std::uint32_t>(v);
}

json::Status read_font_size(json::Source& src, std::uint32_t& out) {
  // The whole value is taken first because its type decides which rule applies.
  auto v = src.any();
  if (!v) return Err{std::move(v).error()};
  auto size = font_size_from_value(*v);
  // The rule sees only the value, so the position is added here.
  if (!size) return Err{src.at_value(std::move(size).error())};
  out = *size;
  return {};
}

json::Field<AppearanceSettings> font_size_field() {
  json::Field<AppearanceSettings> f;
  f.keys = {"fontSize"};
  f.presence = Presence::Defaulted;
  f.read = [](json::Source& src, AppearanceSettings& a) { return read_font_size(src, a.font_size); };
  // Must stay equal to the member's initializer: a missing file takes 14 from there, a missing key
  // from here.
  f.fill_default = [](AppearanceSettings& a) { a.font_size = 14; };
  return f;
}

}  // namespace

json::ReadResult<std::uint32_t> font_size_from_value(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      if (u > 0xFFFFFFFFull) return Err{json::invalid_value_error(json::describe_found(v), kFontSizeExpected)};
      return static_cast<std::uint32_t>(u);
    }
    // The JSON parser stores non-negative integers as unsigned, so from a file this case means a
    // negative number. Values built in code from a signed integer land here as well, hence the
    // check at both ends.
    case json::Value::value_t::number_integer: {
      const auto i = v.get<std::int64_t>();
      if (i < 0 || i > 0xFFFFFFFFll) return Err{json::invalid_value_error(json::describe_found(v), kFontSizeExpected)};
      return static_cast<std::uint32_t>(i);
    }
    case json::Value::value_t::string: return font_size_from_text(v.get_ref<const std::string&>());
    // Floating-point numbers end here too: 14.0 is refused although it is whole.
    default: return Err{json::invalid_type_error(json::describe_found(v), kFontSizeExpected)};
  }
}

const json::Record<AgentSettings>& AgentSettings::json_record() {
  using A = AgentSettings;
  // Built on the first call and shared afterwards; C++ makes that initialisation thread-safe. The
  // defaults repeat the struct's initializers and must match them, or {} and a missing file would
  // read differently.
  static const auto rec = json::record<A>("AgentSettings", {
      json::field({"maxAgenticIterations"}, &A::max_agentic_iterations, Presence::Defaulted, 50u),
      json::field({"responseLanguage"}, &A::response_language, Presence::Defaulted, std::string("system")),
      json::field({"providerSilenceTimeoutSecs"}, &A::provider_silence_timeout_secs, Presence::Defaulted, 300u),
      json::field({"chatMode"}, &A::chat_mode, Presence::Defaulted, std::string("askBeforeEdit")),
      json::field({"alwaysAllowTools"}, &A::always_allow_tools, Presence::Defaulted, std::vector<std::string>{}),
  });
  return rec;
}

const json::Record<AppearanceSettings>& AppearanceSettings::json_record() {
  using A = AppearanceSettings;
  static const auto rec = json::record<A>("AppearanceSettings", {
      json::field({"theme"}, &A::theme, Presence::Defaulted, std::string("dark")),
      json::field({"language"}, &A::language, Presence::Defaulted, std::string("system")),
      json::field({"fontFamily"}, &A::font_family, Presence::Defaulted, std::string("system")),
      font_size_field(),
  });
  return rec;
}

const json::Record<GlobalHotkeySettings>& GlobalHotkeySettings::json_record() {
  using G = GlobalHotkeySettings;
  static const auto rec = json::record<G>("GlobalHotkeySettings", {
      json::field({"toggleSidebar"}, &G::toggle_sidebar, Presence::Defaulted, std::string("Ctrl+Shift+S")),
  });
  return rec;
}

const json::Record<LocalHotkeySettings>& LocalHotkeySettings::json_record() {
  using L = LocalHotkeySettings;
  static const auto rec = json::record<L>("LocalHotkeySettings", {
      json::field({"sendMessage"}, &L::send_message, Presence::Defaulted, std::string("Enter")),
  });
  return rec;
}

const json::Record<HotkeySettings>& HotkeySettings::json_record() {
  using H = HotkeySettings;
  static const auto rec = json::record<H>("HotkeySettings", {
      json::field({"global"}, &H::global, Presence::Defaulted),
      json::field({"local"}, &H::local, Presence::Defaulted),
  });
  return rec;
}

const json::Record<McpServerSettings>& McpServerSettings::json_record() {
  using M = McpServerSettings;
  static const auto rec = json::record<M>("McpServerSettings", {
      json::field({"enabled"}, &M::enabled, Presence::Defaulted, false),
      json::field({"port"}, &M::port, Presence::Defaulted, 47821u),
  });
  return rec;
}

const json::Record<AppSettings>& AppSettings::json_record() {
  using S = AppSettings;
  static const auto rec = json::record<S>("AppSettings", {
      json::field({"version"}, &S::version, Presence::Defaulted),
      json::field({"llmModels"}, &S::llm_models, Presence::Defaulted),
      json::field({"agent"}, &S::agent, Presence::Defaulted),
      json::field({"appearance"}, &S::appearance, Presence::Defaulted),
      json::field({"hotkeys"}, &S::hotkeys, Presence::Defaulted),
      json::field({"firstRunCompleted"}, &S::first_run_completed, Presence::Defaulted),
      json::field({"analyticsEnabled"}, &S::analytics_enabled, Presence::Defaulted, true),
      json::field({"mcpServer"}, &S::mcp_server, Presence::Defaulted),
  });
  return rec;
}

json::Value AgentSettings::to_json() const {
  json::Value v = json::Value::object();
  v["maxAgenticIterations"] = max_agentic_iterations;
  v["responseLanguage"] = response_language;
  v["providerSilenceTimeoutSecs"] = provider_silence_timeout_secs;
  v["chatMode"] = chat_mode;
  // Created before the loop so that an empty list is written as [] and the key is never left out.
  v["alwaysAllowTools"] = json::Value::array();
  for (const auto& tool : always_allow_tools) v["alwaysAllowTools"].push_back(tool);
  return v;
}

json::Value AppearanceSettings::to_json() const {
  json::Value v = json::Value::object();
  v["theme"] = theme;
  v["language"] = language;
  v["fontFamily"] = font_family;
  v["fontSize"] = font_size;
  return v;
}

json::Value GlobalHotkeySettings::to_json() const {
  json::Value v = json::Value::object();
  v["toggleSidebar"] = toggle_sidebar;
  return v;
}

json::Value LocalHotkeySettings::to_json() const {
  json::Value v = json::Value::object();
  v["sendMessage"] = send_message;
  return v;
}

json::Value HotkeySettings::to_json() const {
  json::Value v = json::Value::object();
  v["global"] = global.to_json();
  v["local"] = local.to_json();
  return v;
}

json::Value McpServerSettings::to_json() const {
  json::Value v = json::Value::object();
  v["enabled"] = enabled;
  v["port"] = port;
  return v;
}

json::Value AppSettings::to_json() const {
  json::Value v = json::Value::object();
  v["version"] = version;
  json::Value models = json::Value::array();
  // The elements are StoredModelConfig, which has no member for the API key.
  for (const auto& m : llm_models) models.push_back(m.to_json());
  v["llmModels"] = std::move(models);
  v["agent"] = agent.to_json();
  v["appearance"] = appearance.to_json();
  v["hotkeys"] = hotkeys.to_json();
  v["firstRunCompleted"] = first_run_completed;
  v["analyticsEnabled"] = analytics_enabled;
  v["mcpServer"] = mcp_server.to_json();
  return v;
}

std::string settings_text(const AppSettings& settings) {
  // Texts read by the strict reader are valid UTF-8; the replacing handler only keeps a text of
  // other origin from throwing.
  return settings.to_json().dump(2, ' ', false, json::Value::error_handler_t::replace);
}

json::ReadResult<AppSettings> parse_settings_text(std::string_view text) { return json::from_text<AppSettings>(text); }

Result<AppSettings, ConfigError> load_settings(const std::filesystem::path& folder) {
  const auto file = folder / kSettingsFileName;
  std::error_code ec;
  const auto status = std::filesystem::status(file, ec);
  // Only these cases give defaults. A file that exists but cannot be read or parsed is an error
  // below, so a caller that changes and saves is not handed defaults to write over damaged
  // settings.
  if (ec || status.type() == std::filesystem::file_type::not_found) return AppSettings{};
  auto bytes = platform::read_whole_file(file);
  if (!bytes) return Err{ConfigError::file_system(bytes.error())};
  // Checked ahead of the parser so that bad bytes are reported as a file failure, not as malformed
  // JSON.
  if (!is_valid_utf8(*bytes)) return Err{ConfigError::file_system("stream did not contain valid UTF-8")};
  auto parsed = parse_settings_text(*bytes);
  if (!parsed) return Err{ConfigError::format(parsed.error())};
  return std::move(*parsed);
}

Result<void, ConfigError> save_settings(const std::filesystem::path& folder, const AppSettings& settings,
                                        const platform::AtomicWriteOptions& options) {
  // The folder comes first because the temporary file is written inside it; a failure here returns
  // before the settings file is touched.
  if (auto ec = platform::create_private_folders(folder)) return Err{ConfigError::file_system(ec)};
  auto written = platform::write_file_atomically(folder / kSettingsFileName, settings_text(settings), options);
  if (!written) return Err{ConfigError::file_system(written.error())};
  return {};
}

Result<bool, ConfigError> load_analytics_enabled(const std::filesystem::path& folder) {
  // Parses the whole file for one flag, so an error in any section, such as a bad fontSize, fails
  // this too.
  auto s = load_settings(folder);
  if (!s) return Err{std::move(s).error()};
  return s->analytics_enabled;
}

}  // namespace drovelith::copilot
