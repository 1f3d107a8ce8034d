#pragma once
// The pages side of the GTK back end, for its own files: the web views and how they draw, the
// "drovelith" scheme that serves the embedded pages, the bridge's host object and the messages
// the host sends a document, and the guard that keeps a view's navigations within the pages.

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "shell/assets.hpp"
#include "shell/config.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/plugins.hpp"
#include "shell/shell.hpp"

namespace drovelith::shell::gtk {

inline constexpr std::string_view kScheme = "drovelith";
inline constexpr std::string_view kOrigin = "drovelith://localhost";
// The script-message handler the host object posts through.
inline constexpr const char* kHandlerName = "drovelith";
// The handler a document posts to once, when its first frames after the load have been drawn.
inline constexpr const char* kPaintedHandlerName = "drovelithPainted";

// Whether this machine has a GPU the web views can draw with: a DRM render node this user may
// open. Without one, GL is a software rasterizer that gains nothing over the views' own CPU
// drawing and costs every process a compiler and buffers of its own (some 70 MB in the web
// process with the ball shown, 130 MB with the sidebar too), so the views draw without it.
bool gpu_available();

// Serves the embedded pages under the scheme on `context`, which the scheme makes secure and
// CORS-enabled. `assets` outlives the context.
void register_pages(WebKitWebContext* context, const AssetTable* assets);

// A window's web view with its content manager, both owned (one reference each).
struct PageView {
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
};

// The view of window `config`: the host object for `config.label` injected at document start,
// the handler registered, the definition's settings and background. With `related` the view
// shares that view's web process and context; without it, it starts in `context`.
PageView make_page_view(const WindowConfig& config, WebKitWebContext* context, WebKitWebView* related,
                        const GtkShellOptions& options);

// The navigation guard of a view's "decide-policy": true when the decision was taken (refused,
// and handed to `opener` when `access` allows the address), false to let WebKit go on.
bool guard_navigation(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, Opener* opener,
                      const AccessTable* access);

// The host's messages for one document of a view, carried to the main thread in order.
class ViewSink final : public PageSink, public std::enable_shared_from_this<ViewSink> {
 public:
  explicit ViewSink(WebKitWebView* view);
  ~ViewSink() override;

  void post(std::string message) override;
  // The document went away: what is still addressed to it is dropped.
  void retire();

 private:
  void flush();

  WebKitWebView* view_;
  std::mutex mu_;
  std::deque<std::string> queue_;  // guarded by mu_
  bool scheduled_ = false;         // guarded by mu_
  bool live_ = true;               // guarded by mu_
};

}  // namespace drovelith::shell::gtk
