#pragma once
// The tray icon and its menu: "show the ball", "settings", "quit", in the user-interface language
// chosen once at start (the settings' appearance language, else the system's preferred language).
//
// The handlers run on the main thread. The icon's left click brings up the sidebar (or focuses it);
// the menu's entries bring back the ball (clearing `FloatingBallHidden`), open the sidebar on its
// settings, or quit with code 0. Once the update lock is set, only quit still acts. Failures are
// dropped silently.
//
// Thread-safety: tray_labels and the language functions anywhere; build_tray on the main thread
// (the setup step); the handlers on the main thread only: the show-ball entry blocks the calling
// thread until a runtime thread has taken the flag's write lock, which no holder keeps across a
// window operation.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "app/desktop/window_state.hpp"
#include "drovelith/support/result.hpp"
#include "shell/shell.hpp"

namespace drovelith::app {

inline constexpr char kTrayTooltip[] = "Drovelith AI";
inline constexpr char kNoWindowIcon[] = "No default window icon found";

struct TrayLabels {
  std::string show_floatingball;
  std::string open_settings;
  std::string quit;
  bool operator==(const TrayLabels&) const = default;
};

// Exactly "zh-CN": Simplified Chinese; exactly "zh-TW": Traditional Chinese; anything else English.
TrayLabels tray_labels(std::string_view language_tag);

// The labels for a preferred system language name: "zh" or one beginning with "zh-CN" gives
// Simplified Chinese, any other of three or more characters beginning with "zh" Traditional
// Chinese, anything else (none included) English. Case matters.
TrayLabels system_language_labels(std::string_view language_name);

// The `appearance.language` text of the settings file when it is a text other than "" and
// "system"; nothing when the file is missing, unreadable, not JSON or lacks such a text.
std::optional<std::string> settings_language(const std::filesystem::path& settings_file);

// The label set: the settings language when there is one, else the system's preferred language.
TrayLabels resolve_tray_labels(const std::optional<std::filesystem::path>& settings_file,
                               std::string_view system_language);

// The user's first preferred user-interface language as a language name ("zh-CN", "en-US"), or "":
// the preferred UI languages on Windows; LANGUAGE, LC_ALL, LC_MESSAGES or LANG elsewhere, with the
// locale form ("zh_CN.UTF-8") written as a name ("zh-CN").
std::string system_ui_language();
// The same from one locale value (for tests).
std::string language_name_of_locale(std::string_view locale);

// What the handlers use.
struct TrayContext {
  shell::AppHandle& app;
  SharedFloatingBallHidden hidden;
  const UpdateLock& update_lock;
  boost::asio::any_io_executor runtime;  // where the flag's write lock is taken
};

void handle_tray_icon_event(const TrayContext& ctx, shell::TrayClick click);
void handle_tray_menu_event(const TrayContext& ctx, std::string_view item_id);

// Creates the tray icon (the default window icon, tooltip, the three entries in order) with the two
// handlers. Fails with the facility's text, or kNoWindowIcon when the icon is empty; the caller goes
// on without a tray.
Result<void, std::string> build_tray(const TrayContext& ctx, const TrayLabels& labels);

}  // namespace drovelith::app
