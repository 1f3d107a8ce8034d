/*
 * Builds the tray icon and its menu, and turns clicks and menu choices into window operations.
 * Labels come first: resolve_tray_labels prefers the tag that settings_language reads from the
 * settings file and otherwise goes by the system language name it is given, which
 * system_ui_language can supply. build_tray then hands the labels to the tray facility with two
 * callbacks, which lead to handle_tray_icon_event and handle_tray_menu_event and share the
 * windows, the update lock and the hidden flag.
 */
#include "app/desktop/tray.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/desktop/ball_window.hpp"
#include "drovelith/support/json_reader.hpp"
#include "platform/file_io.hpp"

#ifdef _WIN32
#include <windows.h>
#include <vector>
#endif

namespace drovelith::app {
namespace {

constexpr std::chrono::seconds kFlagWaitLimit{5};

// substr clamps its length, so a text shorter than the prefix compares unequal instead of
// throwing: "zh" against "zh-CN" is false.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

void show_and_focus_sidebar_instead_of_ball(shell::AppHandle& app) {
  auto sidebar = app.get_window(kSidebarLabel);
  if (!sidebar) return;
  if (auto ball = app.get_window(kBallLabel)) (void)ball->hide();
  if (!sidebar->show()) return;
  (void)sidebar->set_focus();
}

}  // namespace

TrayLabels tray_labels(std::string_view tag) {
  if (tag == "zh-CN") return {"显示悬浮球", "设置", "退出应用"};
  if (tag == "zh-TW") return {"顯示懸浮球", "設定", "退出應用"};
  return {"Show Floating Ball", "Settings", "Quit"};
}

TrayLabels system_language_labels(std::string_view name) {
  // This test must come first, since the next one would also accept "zh-CN" and answer with
  // Traditional Chinese; "zh-HK" is left for it.
  if (name == "zh" || starts_with(name, "zh-CN")) return tray_labels("zh-CN");
  if (name.size() >= 3 && starts_with(name, "zh")) return tray_labels("zh-TW");
  return tray_labels("");
}

std::optional<std::string> settings_language(const std::filesystem::path& settings_file) {
  auto text = platform::read_whole_file(settings_file);
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value || !value->is_object()) return std::nullopt;
  auto appearance = value->find("appearance");
  if (appearance == value->end() || !appearance->is_object()) return std::nullopt;
  auto language = appearance->find("language");
  if (language == appearance->end() || !language->is_string()) return std::nullopt;
  std::string tag = language->get<std::string>();
  if (tag.empty() || tag == "system") return std::nullopt;
  return tag;
}

TrayLabels resolve_tray_labels(const std::optional<std::filesystem::path>& settings_file,
                               std::string_view system_language) {
  if (settings_file) {
    // A tag that tray_labels does not know still counts as a choice: "fr" here gives English even
    // on a "zh-CN" system.
    if (auto tag = settings_language(*settings_file)) return tray_labels(*tag);
  }
  return system_language_labels(system_language);
}

std::string language_name_of_locale(std::string_view locale) {
  locale = locale.substr(0, locale.find(':'));
  // An absent mark gives npos, so min picks the earlier cut and substr keeps everything if neither
  // occurs: "de_DE@euro" becomes "de_DE".
  locale = locale.substr(0, std::min(locale.find('.'), locale.find('@')));
  // Tested after the cuts so that "C.UTF-8" matches too.
  if (locale == "C" || locale == "POSIX") return {};
  std::string name(locale);
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

std::string system_ui_language() {
#ifdef _WIN32
  ULONG count = 0;
  ULONG size = 0;
  // The first call passes no buffer and only learns the size in wide characters; the second fills
  // the buffer with null-terminated names, one after another.
  if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &size) || size == 0) return {};
  std::vector<wchar_t> buffer(size);
  if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, buffer.data(), &size)) return {};
  for (std::size_t i = 0; i < buffer.size() && buffer[i] != L'\0';) {
    std::size_t end = i;
    while (end < buffer.size() && buffer[end] != L'\0') ++end;
    const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, buffer.data() + i, static_cast<int>(end - i),
                                      nullptr, 0, nullptr, nullptr);
    // Zero means the name could not be converted, as with an unpaired surrogate; the loop then
    // tries the next name.
    if (n > 0) {
      std::string out(static_cast<std::size_t>(n), '\0');
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, buffer.data() + i, static_cast<int>(end - i), out.data(), n,
                          nullptr, nullptr);
      return out;
    }
    i = end + 1;
  }
  return {};
#else
  for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    // The first non-empty variable decides, even when it yields "": with LC_ALL=C and LANGUAGE
    // unset, LANG is not consulted.
    if (value && *value) return language_name_of_locale(value);
  }
  return {};
#endif
}

void handle_tray_icon_event(const TrayContext& ctx, shell::TrayClick click) {
  if (ctx.update_lock.load()) return;
  if (click != shell::TrayClick::LeftUp) return;
  if (auto sidebar = ctx.app.get_window(kSidebarLabel)) {
    // A failed visibility query counts as not visible, so the click still tries to show the
    // sidebar.
    if (auto visible = sidebar->is_visible(); visible && *visible) {
      (void)sidebar->set_focus();
      return;
    }
  }
  show_and_focus_sidebar_instead_of_ball(ctx.app);
}

void handle_tray_menu_event(const TrayContext& ctx, std::string_view item_id) {
  if (item_id == "quit") {
    if (const auto& process = ctx.app.plugins().process) process->exit(0);
    return;
  }
  if (ctx.update_lock.load()) return;
  if (item_id == "open_settings") {
    auto sidebar = ctx.app.get_window(kSidebarLabel);
    if (!sidebar) return;
    if (auto ball = ctx.app.get_window(kBallLabel)) (void)ball->hide();
    if (!sidebar->show() || !sidebar->set_focus()) return;
    (void)ctx.app.emit("navigate-to-settings", nullptr);
  } else if (item_id == "show_floatingball") {
    if (auto sidebar = ctx.app.get_window(kSidebarLabel)) (void)sidebar->hide();
    auto ball = ctx.app.get_window(kBallLabel);
    // The flag is cleared only after the ball was shown and focused; a failure before that leaves
    // it unchanged.
    if (!ball || !ball->show() || !ball->set_focus()) return;
    // Blocks this (main) thread until a runtime thread has the write lock; holders of the lock never
    // wait for this thread, so the wait ends. The bound only covers a runtime that no longer runs
    // (the process is ending); the task keeps its own handle to the flag.
    auto done = boost::asio::co_spawn(ctx.runtime, write_floating_ball_hidden(ctx.hidden, false), boost::asio::use_future);
    (void)done.wait_for(kFlagWaitLimit);
  }
}

Result<void, std::string> build_tray(const TrayContext& ctx, const TrayLabels& labels) {
  const auto& tray = ctx.app.plugins().tray;
  if (!tray) return Err{std::string("no tray facility")};
  const auto& icon = ctx.app.context().default_icon.rgba;
  if (std::all_of(icon.begin(), icon.end(), [](std::uint8_t b) { return b == 0; })) return Err{std::string(kNoWindowIcon)};
  shell::TraySpec spec;
  spec.tooltip = kTrayTooltip;
  spec.menu = {{"show_floatingball", labels.show_floatingball}, {"open_settings", labels.open_settings}, {"quit", labels.quit}};
  spec.icon_rgba.assign(icon.begin(), icon.end());
  // The callbacks outlive this call, so they capture a copy. It shares ownership of the hidden
  // flag but still refers to the caller's app and update lock, which must outlive the tray.
  TrayContext copy = ctx;
  return tray->create(
      std::move(spec), [copy](shell::TrayClick click) { handle_tray_icon_event(copy, click); },
      [copy](std::string_view id) { handle_tray_menu_event(copy, id); });
}

}  // namespace drovelith::app
