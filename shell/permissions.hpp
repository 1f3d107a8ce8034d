#pragma once
// The page permissions: which of the shell's own commands ("plugin:<module>|<command>") each
// window's page may call. The application's one capability grants its three windows, local
// content only, the default sets of the core modules (app, event, image, menu, path, resources,
// tray, webview, window) plus window show, set_focus and start_dragging and webview
// create_webview_window, and the default sets of the dialog, notification, opener, process and
// updater plug-ins; nothing of global-shortcut or store, which only the back end uses. The opener
// may open only addresses matching its scope. The host enforces the table on every call; the
// application's own commands (no "plugin:" prefix) are not subject to it.
//
// Built once before the first window exists and read-only afterwards; thread-safe to read.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "drovelith/support/result.hpp"

namespace drovelith::shell {

// Where a page comes from: the shell's embedded pages, or anything else.
enum class PageContext { Local, Remote };

// One path by which the capability grants a command.
struct GrantRecord {
  PageContext context = PageContext::Local;
  std::vector<std::string> windows;  // exact label patterns
};

class AccessTable {
 public:
  // The table of the application's capability.
  static AccessTable application_default();

  // Whether the page of `window` (of `context`) may call the shell command `key`, with `args`
  // checked against the command's scope (the opener's URL patterns). The failure is the text the
  // page's call fails with.
  Result<void, std::string> check(std::string_view key, std::string_view window, PageContext context,
                                  std::string_view url_argument = {}) const;

  // Whether `url` matches the opener's scope ("mailto:*", "tel:*", "http://*", "https://*").
  bool opener_allows(std::string_view url) const;

  const std::map<std::string, std::vector<GrantRecord>, std::less<>>& allowed() const { return allowed_; }
  std::size_t record_count() const;
  const std::vector<std::string>& opener_scope() const { return opener_scope_; }

 private:
  std::map<std::string, std::vector<GrantRecord>, std::less<>> allowed_;
  std::vector<std::string> opener_scope_;  // URL patterns, "*" matching any rest
};

// "<key> not allowed for window \"<label>\"": the failure of a call outside the grant.
std::string not_allowed_error(std::string_view key, std::string_view window);

}  // namespace drovelith::shell
