/*
 * Decides which commands a window's page may call and which addresses may be handed to the opener.
 * application_default flattens the grant lists into a table keyed by plug-in and command, each
 * entry naming the windows and the context it holds for. check looks a call up in that table and
 * refuses whatever has no matching record; for opening an address it also consults the opener's
 * scope. That scope can be asked alone through opener_allows.
 */
#include "shell/permissions.hpp"

#include <array>
#include <initializer_list>
#include <utility>

namespace drovelith::shell {

namespace {

// Every grant built by application_default covers all of these labels; a window with another label
// is refused each command in that table.
constexpr std::array<std::string_view, 3> kWindowLabels{"floatingball", "sidebar", "updater"};

// One module with its command names, which application_default joins into keys such as
// plugin:window|show.
struct ModuleGrant {
  std::string_view module;
  std::initializer_list<std::string_view> commands;
};

// The default sets of the granted modules, as the shell and its plug-ins define them.
const std::initializer_list<ModuleGrant>& default_sets() {
  static const std::initializer_list<ModuleGrant> sets{
      {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version", "shell_version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                "set_text", "text"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
                "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window", {"available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position",
                  "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
                  "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
                  "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
                  "primary_monitor", "scale_factor", "theme", "title"}},
      {"dialog", {"ask", "confirm", "message", "open", "save"}},
      {"notification", {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
                        "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
                        "register_action_types", "register_listener", "remove_active", "request_permission", "show"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"process", {"exit", "restart"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
  };
  return sets;
}

// Grants beyond the default sets.
const std::initializer_list<ModuleGrant>& extra_grants() {
  static const std::initializer_list<ModuleGrant> extra{
      {"window", {"show", "set_focus", "start_dragging"}},
      {"webview", {"create_webview_window"}},
  };
  return extra;
}

// Only a star at the very end is special, and it stands for any rest, even an empty one: tel:*
// matches tel:123 and also tel: alone. A star elsewhere is compared literally, and so is letter
// case. A text shorter than the prefix simply compares unequal, since substr stops at its end.
bool pattern_matches(std::string_view pattern, std::string_view text) {
  if (!pattern.empty() && pattern.back() == '*') {
    const auto prefix = pattern.substr(0, pattern.size() - 1);
    return text.substr(0, prefix.size()) == prefix;
  }
  return pattern == text;
}

}  // namespace

// The same record is copied to each command, so the windows are not told apart here; a grant for a
// single window needs a record of its own. To grant one more command, add it to extra_grants,
// which goes through the same loop.
AccessTable AccessTable::application_default() {
  AccessTable table;
  GrantRecord record;
  record.windows.assign(kWindowLabels.begin(), kWindowLabels.end());
  for (const auto* sets : {&default_sets(), &extra_grants()}) {
    for (const auto& grant : *sets) {
      for (auto command : grant.commands) {
        // Records are appended, not replaced, so a command named in both lists would hold two of
        // them. That does no harm to check, for which one match is enough.
        table.allowed_["plugin:" + std::string(grant.module) + "|" + std::string(command)].push_back(record);
      }
    }
  }
  table.opener_scope_ = {"mailto:*", "tel:*", "http://*", "https://*"};
  return table;
}

// Counts records rather than keys, so a command with two records counts twice.
std::size_t AccessTable::record_count() const {
  std::size_t n = 0;
  for (const auto& [key, records] : allowed_) n += records.size();
  return n;
}

// One matching pattern is enough, and an empty scope allows nothing.
bool AccessTable::opener_allows(std::string_view url) const {
  for (const auto& pattern : opener_scope_) {
    if (pattern_matches(pattern, url)) return true;
  }
  return false;
}

// The grant is tested before the address, so a window without the grant gets the general refusal
// whatever address it passes. Success is the empty result; a refusal carries a text that names the
// command and the window.
Result<void, std::string> AccessTable::check(std::string_view key, std::string_view window, PageContext context,
                                             std::string_view url_argument) const {
  auto it = allowed_.find(key);
  bool granted = false;
  if (it != allowed_.end()) {
    // Context and window must match within the same record; a context from one and a window from
    // another do not add up to a grant. Window names are compared whole, so a star in them has no
    // special meaning.
    for (const auto& record : it->second) {
      if (record.context != context) continue;
      for (const auto& pattern : record.windows) {
        if (pattern == window) granted = true;
      }
    }
  }
  // An unknown command and a known one not granted to this window give the same error.
  if (!granted) return Err{not_allowed_error(key, window)};
  if (key == "plugin:opener|open_url" && !opener_allows(url_argument)) {
    return Err{std::string(key) + " not allowed for window \"" + std::string(window) +
               "\": the address is outside the opener's scope"};
  }
  return {};
}

// For the key plugin:window|show and the window other this gives: plugin:window|show not allowed
// for window "other".
std::string not_allowed_error(std::string_view key, std::string_view window) {
  return std::string(key) + " not allowed for window \"" + std::string(window) + "\"";
}

}  // namespace drovelith::shell
