/*
 * Keeps the stored sidebar hotkey and the shortcut registered with the system in step. A text is
 * normalised, parsed and then handed to the facility together with the context's handler. A change
 * saves the settings first and touches the registration only after the save succeeded, so a failed
 * save leaves the old shortcut in place. The context's lock is held from reading the old text to
 * the end of the registration.
 */
#include "app/desktop/hotkeys.hpp"

#include "drovelith/support/text.hpp"

namespace drovelith::app {
namespace {

bool is_ctrl(std::string_view piece) {
  // With the length fixed at four, the loop can index both texts; "control" never gets that far.
  if (piece.size() != 4) return false;
  constexpr std::string_view kCtrl = "ctrl";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = piece[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kCtrl[i]) return false;
  }
  return true;
}

}  // namespace

std::string normalize_shortcut(std::string_view text) {
  std::string out;
  for (std::size_t start = 0;;) {
    const std::size_t plus = text.find('+', start);
    // With no further plus the count is npos, which takes the rest of the text. For "Ctrl+" the
    // last piece is empty and is kept, so the result is "CmdOrCtrl+".
    const std::string_view piece =
        trim_white_space(text.substr(start, plus == std::string_view::npos ? plus : plus - start));
    out += is_ctrl(piece) ? std::string_view("CmdOrCtrl") : piece;
    if (plus == std::string_view::npos) break;
    out += '+';
    start = plus + 1;
  }
  return out;
}

std::string ShortcutError::display_text() const {
  return (kind == Kind::Parse ? "Failed to parse shortcut: " : "Failed to register shortcut: ") + text;
}

Result<void, ShortcutError> register_global_shortcut(platform::GlobalShortcuts& facility,
                                                     const platform::ShortcutHandler& handler, std::string_view text) {
  const std::string normalized = normalize_shortcut(text);
  auto parsed = platform::parse_shortcut(normalized);
  if (!parsed) return Err{ShortcutError{ShortcutError::Kind::Parse, normalized + ": " + parsed.error().debug_text()}};
  if (auto registered = facility.register_shortcut(*parsed, handler); !registered) {
    return Err{ShortcutError{ShortcutError::Kind::Register, std::move(registered).error()}};
  }
  return {};
}

Result<void, ShortcutError> replace_global_shortcut(platform::GlobalShortcuts& facility,
                                                    const platform::ShortcutHandler& handler,
                                                    std::string_view old_text, std::string_view new_text) {
  // The old text goes through the same normalising as when it was registered, so it parses to the
  // same shortcut.
  if (auto old_shortcut = platform::parse_shortcut(normalize_shortcut(old_text))) {
    (void)facility.unregister_shortcut(*old_shortcut);  // it may never have been registered
  }
  return register_global_shortcut(facility, handler, new_text);
}

CommandResult get_hotkey_config(copilot::LLMConfigManager& state) {
  return state.get_hotkey_settings().to_json();
}

CommandResult update_hotkey_config(const copilot::HotkeySettings& config, copilot::LLMConfigManager& state,
                                   GlobalShortcutContext& shortcut) {
  std::lock_guard<std::mutex> lock(shortcut.changes);
  // Taken before the save replaces it, because the release further down needs to know the earlier
  // shortcut.
  const std::string old_text = state.get_hotkey_settings().global.toggle_sidebar;
  auto saved = state.update_hotkey_settings(config);
  if (!saved) return Err{saved.error().display_text()};
  const std::string& new_text = saved->global.toggle_sidebar;
  // The raw texts are compared, so going from "Ctrl+K" to "ctrl+K" still releases and registers,
  // though both normalise to "CmdOrCtrl+K".
  if (new_text == old_text) return saved->to_json();
  if (auto replaced = replace_global_shortcut(shortcut.facility, shortcut.toggle_sidebar, old_text, new_text);
      !replaced) {
    return Err{"快捷键 " + new_text + " 可能已被其他应用占用: " + replaced.error().display_text()};
  }
  return saved->to_json();
}

CommandResult reset_hotkey_config(copilot::LLMConfigManager& state, GlobalShortcutContext& shortcut) {
  std::lock_guard<std::mutex> lock(shortcut.changes);
  const std::string old_text = state.get_hotkey_settings().global.toggle_sidebar;
  const copilot::HotkeySettings defaults;
  auto saved = state.update_hotkey_settings(defaults);
  if (!saved) return Err{saved.error().display_text()};
  if (old_text != defaults.global.toggle_sidebar) {
    // The defaults are saved whatever happens to the registration.
    (void)replace_global_shortcut(shortcut.facility, shortcut.toggle_sidebar, old_text, defaults.global.toggle_sidebar);
  }
  return defaults.to_json();
}

std::string shortcut_failure_body(std::string_view stored_text) {
  return "快捷键 " + std::string(stored_text) + " 可能已被其他应用占用，请在设置中更改。";
}

Result<void, ShortcutError> register_shortcut_at_start(
    copilot::LLMConfigManager& state, GlobalShortcutContext& shortcut,
    const std::function<void(const std::string& title, const std::string& body)>& notify) {
  std::lock_guard<std::mutex> lock(shortcut.changes);
  const std::string stored = state.get_hotkey_settings().global.toggle_sidebar;
  auto registered = register_global_shortcut(shortcut.facility, shortcut.toggle_sidebar, stored);
  // Runs with the lock held, so `notify` must not call a hotkey command that takes the same lock,
  // or it would wait for itself. An empty `notify` is skipped.
  if (!registered && notify) notify(kShortcutFailureTitle, shortcut_failure_body(stored));
  return registered;
}

}  // namespace drovelith::app
