#pragma once
// The hotkey settings and the global shortcut that toggles the sidebar.
//
// Two hotkeys are configurable: the global `toggleSidebar`, a system-wide shortcut, and the local
// `sendMessage`, which only the sidebar page applies. Both live in the `hotkeys` section of
// settings.json. Whenever the hotkey commands change the `toggleSidebar` text, the old shortcut is
// released and the new one registered with the global-shortcut facility; at start the stored one
// is registered. What a press does belongs to the windows subsystem: it hands its handler in
// through `GlobalShortcutContext`, and every registration runs a copy of it.
//
// Shortcut texts pass through `normalize_shortcut` before they are parsed, so "Ctrl" in any case
// reads as the platform's control key.
//
// Thread-safety: the commands may run on any thread, any number at once. The hotkey commands take
// the context's lock around their whole read-save-register cycle, so two changes never interleave
// their registrations.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "app/core/command_result.hpp"
#include "app/settings/config_manager.hpp"
#include "drovelith/support/json_reader.hpp"
#include "drovelith/support/result.hpp"
#include "platform/global_shortcut.hpp"

namespace drovelith::app {

inline constexpr char kShortcutFailureTitle[] = "快捷键注册失败";

// Splits at every "+" (empty pieces kept), trims white space from each piece, replaces each piece
// equal to "Ctrl" without regard to ASCII case by "CmdOrCtrl", keeps every other piece as it is and
// joins them with "+". "ctrl + shift + s" gives "CmdOrCtrl+shift+s"; "" stays "".
std::string normalize_shortcut(std::string_view text);

// The failure of `replace_global_shortcut`.
struct ShortcutError {
  enum class Kind {
    Parse,     // text: the normalised shortcut, ": " and the parser's error in its debug form
    Register,  // text: the facility's error text
  };
  Kind kind = Kind::Parse;
  std::string text;

  // "Failed to parse shortcut: " + text, or "Failed to register shortcut: " + text.
  std::string display_text() const;
  bool operator==(const ShortcutError&) const = default;
};

// What the hotkey commands and the start-up need to (re)register the sidebar shortcut: the
// facility, the handler a press runs (the windows subsystem's `handle_global_shortcut`), and the
// lock that keeps hotkey changes apart.
struct GlobalShortcutContext {
  GlobalShortcutContext(platform::GlobalShortcuts& f, platform::ShortcutHandler h)
      : facility(f), toggle_sidebar(std::move(h)) {}
  GlobalShortcutContext(const GlobalShortcutContext&) = delete;
  GlobalShortcutContext& operator=(const GlobalShortcutContext&) = delete;

  platform::GlobalShortcuts& facility;
  const platform::ShortcutHandler toggle_sidebar;
  std::mutex changes;
};

// Normalises and parses `text` and registers it with `handler`.
Result<void, ShortcutError> register_global_shortcut(platform::GlobalShortcuts& facility,
                                                     const platform::ShortcutHandler& handler, std::string_view text);

// Releases the old shortcut (when it parses; failures to parse or release it are ignored), then
// registers the new one with `handler`. A new text that does not parse fails with `Parse` and
// leaves nothing registered; a refusal of the facility fails with `Register`.
Result<void, ShortcutError> replace_global_shortcut(platform::GlobalShortcuts& facility,
                                                    const platform::ShortcutHandler& handler,
                                                    std::string_view old_text, std::string_view new_text);

// ---- page commands

// The stored hotkeys; the defaults when settings.json cannot be read.
CommandResult get_hotkey_config(copilot::LLMConfigManager& state);

// {config}: saves the hotkeys and, when `toggleSidebar` changed (byte for byte), replaces the
// global shortcut; gives the hotkeys as saved. A load or save failure gives the `ConfigError`
// text and registers nothing. A new shortcut that cannot be parsed or registered fails with
// "快捷键 " + the new text as given + " 可能已被其他应用占用: " + the `ShortcutError` display text;
// the new settings stay saved.
CommandResult update_hotkey_config(const copilot::HotkeySettings& config, copilot::LLMConfigManager& state,
                                   GlobalShortcutContext& shortcut);

// Saves the default hotkeys and, when the stored `toggleSidebar` was another text, registers
// "Ctrl+Shift+S" in its place (a failure to do so is dropped); gives the defaults. A load or save
// failure gives the `ConfigError` text.
CommandResult reset_hotkey_config(copilot::LLMConfigManager& state, GlobalShortcutContext& shortcut);

// ---- start-up

// "快捷键 " + the stored text + " 可能已被其他应用占用，请在设置中更改。"
std::string shortcut_failure_body(std::string_view stored_text);

// Registers the stored `toggleSidebar` shortcut. When it cannot be parsed or registered, calls
// `notify` once with `kShortcutFailureTitle` and `shortcut_failure_body` of the stored text, and
// gives the error; the program goes on without the shortcut.
Result<void, ShortcutError> register_shortcut_at_start(
    copilot::LLMConfigManager& state, GlobalShortcutContext& shortcut,
    const std::function<void(const std::string& title, const std::string& body)>& notify);

}  // namespace drovelith::app
