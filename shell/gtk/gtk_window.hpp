#pragma once
// A window of the GTK back end, for its own files: the top-level GTK window with its page's web
// view, the page attached to the shell while its document is the committed one, and the window
// events (see gtk_shell.hpp for what each operation and event means). Operations may come from
// any thread and are carried to the main thread; signals arrive there.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/gtk/pages.hpp"
#include "shell/window.hpp"

namespace drovelith::shell::gtk {

// One window: the GTK window, its web view, and the page attached to the shell.
class GtkWindowImpl final : public Window {
 public:
  GtkWindowImpl(const WindowConfig& config, WindowEventHandler events, WebKitWebContext* context,
                WebKitWebView* related, const WindowIcon& icon, const GtkShellOptions& options);
  ~GtkWindowImpl() override;

  const std::string& label() const override { return label_; }
  WindowResult show() override;
  WindowResult hide() override;
  WindowResult set_focus() override;
  Result<bool, std::string> is_visible() const override;
  Result<PhysicalPosition, std::string> outer_position() const override;
  WindowResult set_position(PhysicalPosition position) override;
  Result<PhysicalSize, std::string> outer_size() const override;
  WindowResult set_size(PhysicalSize size) override;
  Result<std::optional<Monitor>, std::string> current_monitor() const override;
  WindowResult set_always_on_top(bool on_top) override;
  Result<bool, std::string> is_always_on_top() const override;
  WindowResult start_dragging() override;
  std::string url() const override;
  WindowResult navigate(std::string_view url) override;
  WindowResult close() override;
  Result<std::uint64_t, std::string> native_handle() override;
  WindowResult set_resizable(bool resizable) override;

  WebKitWebView* view() const { return view_; }
  // The handler of a window made before the shell: events reach it from the loop's first turn.
  void set_events(WindowEventHandler events) { events_ = std::move(events); }
  GtkWidget* widget() const { return window_; }
  // Called once, on the main thread, when the window's page has first finished loading.
  void on_first_load(std::function<void()> f) { first_load_ = std::move(f); }
  // Called once, on the main thread, when the window's first document has drawn its first frames.
  void on_first_paint(std::function<void()> f) { first_paint_ = std::move(f); }
  // Called on the main thread each time the view's web process has ended (killed or crashed),
  // after the window has started loading its page again.
  void on_web_process_ended(std::function<void(WebKitWebProcessTerminationReason)> f) { ended_ = std::move(f); }
  // Connects the page side once the shell exists, then loads the window's page, now or (with
  // `load_now` false) at the first of load(), show() and navigate(). A window made visible has
  // started loading already.
  void start(Shell& shell, std::shared_ptr<Opener> opener, const AccessTable& access, bool load_now);
  // Loads the page of a window started without it; nothing otherwise.
  void load();
  bool load_pending() const { return load_pending_; }
  bool loading() const { return webkit_web_view_is_loading(view_); }
  void destroy();

 private:
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* e, gpointer self);
  static gboolean on_leave(GtkWidget*, GdkEventCrossing* e, gpointer self);
  static gboolean on_refresh(gpointer self);
  static void on_allocated(GtkWidget*, GdkRectangle* allocation, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static void on_painted(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);

  WindowResult if_open() const;
  int scale() const { return window_ ? gtk_widget_get_scale_factor(window_) : 1; }
  void attach_page();
  void detach_page();
  void report(decltype(WindowEvent::what) what);
  struct Place {
    int x, y;  // logical pixels, as GTK keeps them
  };
  // Whether the window at `place` lies wholly on the screen.
  bool on_screen(Place place) const;
  // A transparent fixed-size view is drawn anew from a clear frame a moment from now.
  void refresh_later();

  const std::string label_;
  const std::string address_;
  const bool resizable_;
  WindowEventHandler events_;
  MainThread main_;

  // Main thread only from here on.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  bool on_top_ = false;
  bool transparent_ = false;
  bool narrowed_ = false;  // the view one pixel narrower than the window, for now
  guint refresh_ = 0;                     // the pending refresh_later source
  bool closed_ = false;
  std::optional<PhysicalPosition> last_position_;
  std::optional<PhysicalSize> last_size_;
  std::optional<Place> hidden_at_;     // where the window was when hidden
  std::optional<Place> place_on_map_;  // where to put it again once mapped
  std::optional<Place> showing_at_;    // shown again, not yet reported back at its place
  std::optional<Place> moving_to_;     // a move asked for, not yet reported back
  Shell* shell_ = nullptr;
  std::shared_ptr<Opener> opener_;
  const AccessTable* access_ = nullptr;
  Shell::PageId page_ = 0;
  std::shared_ptr<ViewSink> sink_;
  std::function<void()> first_load_;
  std::function<void()> first_paint_;
  bool load_pending_ = false;  // its page not asked for yet
  bool committed_ = false;     // a document of its page has been committed
  std::vector<std::string> early_;  // what the page sent before the shell existed
  std::function<void(WebKitWebProcessTerminationReason)> ended_;
};

// The windows of the shell: each made from its definition, the first view starting the web
// process the others share. Main thread only.
class GtkWindowBackend final : public WindowBackend {
 public:
  GtkWindowBackend(WebKitWebContext* context, const WindowIcon& icon, GtkShellOptions options)
      : context_(context), icon_(icon), options_(options) {}
  ~GtkWindowBackend() override;

  // Makes the windows of `configs` shown at start before all others, so that the first one's page
  // starts the web process as early as can be; create_window then hands them out.
  void make_visible_first(const std::vector<WindowConfig>& configs);
  std::shared_ptr<Window> create_window(const WindowConfig& config, WindowEventHandler events) override;
  // Starts every window: the visible ones load their pages at once; the hidden ones, one after
  // the other, once every visible page has drawn (or after a few seconds without that), unless
  // shown or navigated before. The one web process the views share then serves the page the
  // user sees first alone.
  void start(Shell& shell, std::shared_ptr<Opener> opener, const AccessTable& access);

  std::vector<std::shared_ptr<GtkWindowImpl>> windows;

 private:
  // Loads the next hidden window's page, once the visible ones have drawn.
  void load_next();
  // The view the others share their web process with.
  WebKitWebView* first_view() const;

  std::vector<std::shared_ptr<GtkWindowImpl>> made_early_;  // by make_visible_first, not yet asked for
  std::vector<std::weak_ptr<GtkWindowImpl>> waiting_;  // hidden windows to load, in order
  int unpainted_ = 0;                                  // visible windows not drawn yet
  bool hidden_may_load_ = false;
  guint fallback_ = 0;  // the source that loads the hidden pages anyway
  int loading_ = 0;  // windows whose page has not yet loaded once (main thread only)
  // When a web process's end was last reported: the views share one process, and its end is
  // reported once, not once per view (main thread only).
  std::optional<std::int64_t> last_end_us_;
  WebKitWebContext* context_;
  const WindowIcon& icon_;
  GtkShellOptions options_;
};

}  // namespace drovelith::shell::gtk
