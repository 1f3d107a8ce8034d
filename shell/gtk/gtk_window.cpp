#include "shell/gtk/gtk_window.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <gdk/gdkx.h>
// After GDK: Xlib's macros (None, Status, ...) clash with names of ours before it.
#include <X11/extensions/Xrandr.h>

#include "drovelith/support/breadcrumbs.hpp"

namespace drovelith::shell::gtk {

namespace {

// Serving the pages leaves freed buffers inside the C library's heaps, which it keeps for reuse;
// once every page is in, hand those pages back to the system.
void release_start_up_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// How long after the pointer left a transparent window (or it was shown again) its view is drawn
// anew: after the page's hover has ended and its transitions (at most 200 ms) have run.
constexpr guint kTransparentRefreshMs = 300;

// The hidden windows' pages load at the latest this long after the start, drawn or not.
constexpr guint kHiddenPagesLoadAnywaySeconds = 4;

}  // namespace

GtkWindowImpl::GtkWindowImpl(const WindowConfig& config, WindowEventHandler events, WebKitWebContext* context,
                             WebKitWebView* related, const WindowIcon& icon, const GtkShellOptions& options)
    : label_(config.label),
      address_(std::string(kOrigin) + config.url),
      resizable_(config.resizable),
      events_(std::move(events)),
      on_top_(config.always_on_top) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(window_);
  auto* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, config.title.c_str());
  gtk_window_set_decorated(win, config.decorations);
  gtk_window_set_resizable(win, config.resizable);
  gtk_window_set_deletable(win, config.closable);
  gtk_window_set_keep_above(win, config.always_on_top);
  gtk_window_set_keep_below(win, config.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(win, config.skip_taskbar);
  gtk_window_set_skip_pager_hint(win, config.skip_taskbar);
  gtk_window_set_accept_focus(win, config.focusable);
  gtk_window_set_focus_on_map(win, config.focus);
  if (config.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  const int width = static_cast<int>(std::lround(config.width));
  const int height = static_cast<int>(std::lround(config.height));
  gtk_window_set_default_size(win, width, height);

  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, WindowIcon::kSide, WindowIcon::kSide);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  for (std::uint32_t y = 0; y < WindowIcon::kSide; ++y) {
    std::copy_n(&icon.rgba[y * WindowIcon::kSide * 4], WindowIcon::kSide * 4, pixels + y * stride);
  }
  gtk_window_set_icon(win, pixbuf);
  g_object_unref(pixbuf);

  const PageView page = make_page_view(config, context, related, options);
  view_ = page.view;
  content_ = page.content;
  g_signal_connect(content_, "script-message-received::drovelith", G_CALLBACK(on_message), this);
  g_signal_connect(content_, "script-message-received::drovelithPainted", G_CALLBACK(on_painted), this);

  if (config.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window_);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, rgba);
    gtk_widget_set_app_paintable(window_, TRUE);
    transparent_ = true;
    g_signal_connect(window_, "leave-notify-event", G_CALLBACK(on_leave), this);
    g_signal_connect_after(window_, "size-allocate", G_CALLBACK(on_allocated), this);
  }
  // The view's size request makes a fixed window exactly its size; a resizable one may grow.
  if (!config.resizable) gtk_widget_set_size_request(GTK_WIDGET(view_), width, height);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));

  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "map-event", G_CALLBACK(on_map), this);
  // Before the view's own handler, which takes the press.
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  gtk_widget_realize(window_);
  load_pending_ = true;
  if (config.visible) {
    gtk_widget_show(window_);
    // At once, before the shell exists: the web process this first load starts is the longest
    // step before the window shows its page, and it runs while the other windows are made.
    load();
  }
}

GtkWindowImpl::~GtkWindowImpl() { destroy(); }

void GtkWindowImpl::destroy() {
  if (closed_) return;
  closed_ = true;
  if (refresh_) g_source_remove(std::exchange(refresh_, 0));
  detach_page();
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(content_, this);
  webkit_user_content_manager_unregister_script_message_handler(content_, kHandlerName);
  webkit_user_content_manager_unregister_script_message_handler(content_, kPaintedHandlerName);
  gtk_widget_destroy(window_);
  g_object_unref(view_);
  g_object_unref(window_);
  g_object_unref(content_);
}

void GtkWindowImpl::start(Shell& shell, std::shared_ptr<Opener> opener, const AccessTable& access, bool load_now) {
  shell_ = &shell;
  opener_ = std::move(opener);
  access_ = &access;
  // A page that came in before the shell existed is attached now, with what it has sent so far.
  if (committed_ && page_ == 0) {
    attach_page();
    for (auto& m : early_) shell_->receive(page_, m);
  }
  early_.clear();
  if (load_now) load();
}

void GtkWindowImpl::load() {
  if (closed_ || !std::exchange(load_pending_, false)) return;
  webkit_web_view_load_uri(view_, address_.c_str());
}

void GtkWindowImpl::attach_page() {
  detach_page();
  if (!shell_) return;
  sink_ = std::make_shared<ViewSink>(view_);
  page_ = shell_->attach_page(label_, PageContext::Local, sink_);
}

void GtkWindowImpl::detach_page() {
  if (sink_) sink_->retire();
  if (shell_ && page_ != 0) shell_->detach_page(page_);
  page_ = 0;
  sink_.reset();
}

void GtkWindowImpl::report(decltype(WindowEvent::what) what) {
  if (events_) events_(WindowEvent{label_, std::move(what)});
}

gboolean GtkWindowImpl::on_configure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  const int s = self->scale();
  const PhysicalPosition position{e->x * s, e->y * s};
  const PhysicalSize size{static_cast<std::uint32_t>(e->width * s), static_cast<std::uint32_t>(e->height * s)};
  // Until the window is back at its own place, the manager's place for it is not reported.
  bool own_place = true;
  if (self->showing_at_) {
    own_place = position == PhysicalPosition{self->showing_at_->x * s, self->showing_at_->y * s};
    if (own_place) self->showing_at_.reset();
  }
  if (self->moving_to_ && position == PhysicalPosition{self->moving_to_->x * s, self->moving_to_->y * s}) {
    self->moving_to_.reset();
  }
  if (own_place && self->last_position_ != position) {
    self->last_position_ = position;
    self->report(WindowMoved{position});
  }
  if (self->last_size_ != size) {
    self->last_size_ = size;
    self->report(WindowResized{size});
  }
  return FALSE;
}

gboolean GtkWindowImpl::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkWindowImpl*>(data)->report(WindowFocusChanged{true});
  return FALSE;
}

gboolean GtkWindowImpl::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkWindowImpl*>(data)->report(WindowFocusChanged{false});
  return FALSE;
}

gboolean GtkWindowImpl::on_map(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (auto place = std::exchange(self->place_on_map_, std::nullopt)) {
    gtk_window_move(GTK_WINDOW(self->window_), place->x, place->y);
  }
  return FALSE;
}

gboolean GtkWindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkWindowImpl*>(data)->report(WindowCloseRequested{});
  return TRUE;  // the window stays; the event handler decides what closing means
}

// A transparent view keeps the old pixels of what its page took away (the ball's close mark
// after the pointer left it): the web engine paints over its last frame without clearing it, and
// only a new size makes it start from a clear one. So once the pointer has left, or the window was
// shown again, a fixed-size view changes its width by one pixel, alternately narrower and back:
// the pixel lies in the window's transparent edge, and the window keeps its size.
void GtkWindowImpl::refresh_later() {
  if (!transparent_ || resizable_) return;
  if (refresh_) g_source_remove(refresh_);
  refresh_ = g_timeout_add(kTransparentRefreshMs, on_refresh, this);
}

gboolean GtkWindowImpl::on_refresh(gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  self->refresh_ = 0;
  self->narrowed_ = !self->narrowed_;
  gtk_widget_queue_allocate(self->window_);
  return G_SOURCE_REMOVE;
}

// After the window has given its view the whole window: narrowed, the view gets one pixel less.
void GtkWindowImpl::on_allocated(GtkWidget*, GdkRectangle* allocation, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (!self->narrowed_) return;
  GtkAllocation narrower = *allocation;
  narrower.x = 0;
  narrower.y = 0;
  narrower.width = std::max(1, narrower.width - 1);
  gtk_widget_size_allocate(GTK_WIDGET(self->view_), &narrower);
}

gboolean GtkWindowImpl::on_leave(GtkWidget*, GdkEventCrossing* e, gpointer data) {
  // Only the pointer leaving the window itself, not moving between its parts.
  if (e->detail != GDK_NOTIFY_INFERIOR) static_cast<GtkWindowImpl*>(data)->refresh_later();
  return FALSE;
}

// A press into a window that does not have the keyboard gives it the keyboard. Window managers
// do that for ordinary windows, but not for dock windows (openbox leaves a docked sidebar
// unfocused), and without a window manager nobody does it. The press's own time stamp keeps a
// later focus change by someone else from being undone.
gboolean GtkWindowImpl::on_button_press(GtkWidget*, GdkEventButton* e, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  auto* win = GTK_WINDOW(self->window_);
  if (gtk_window_has_toplevel_focus(win) || !gtk_window_get_accept_focus(win)) return FALSE;
  GdkWindow* gdk_window = gtk_widget_get_window(self->window_);
  if (!gdk_window || !gdk_window_is_visible(gdk_window)) return FALSE;
  GdkDisplay* display = gdk_window_get_display(gdk_window);
  gdk_x11_display_error_trap_push(display);
  XSetInputFocus(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(gdk_window), RevertToParent, e->time);
  gdk_x11_display_error_trap_pop_ignored(display);
  return FALSE;
}

// The views share one web process: when it ends, every page is gone at once. The window itself
// and its place stay; loading its page again starts a new process and brings the page back.
void GtkWindowImpl::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                              gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (self->load_pending_) return;  // it had no page yet, and loads its own when asked
  self->detach_page();
  webkit_web_view_load_uri(self->view_, self->address_.c_str());
  if (self->ended_) self->ended_(reason);
}

void GtkWindowImpl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    self->committed_ = true;
    self->early_.clear();
    self->attach_page();
  }
  // For the start-up and memory measurements (bench/desktop_memory.sh): when each page is done.
  static const bool trace = std::getenv("DROVELITH_TRACE_PAGES") != nullptr;
  if (trace && event == WEBKIT_LOAD_FINISHED) {
    std::fprintf(stderr, "drovelith: page %s loaded\n", self->label_.c_str());
  }
  if (event == WEBKIT_LOAD_FINISHED && self->first_load_) std::exchange(self->first_load_, nullptr)();
}

void GtkWindowImpl::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (self->shell_ && self->page_ == 0) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  if (self->shell_) self->shell_->receive(self->page_, text);
  else self->early_.emplace_back(text);  // kept until the shell exists
  g_free(text);
}

void GtkWindowImpl::on_painted(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  // For the start-up measurements (bench/desktop_memory.sh): when each page has first drawn.
  static const bool trace = std::getenv("DROVELITH_TRACE_PAGES") != nullptr;
  if (trace && self->first_paint_) std::fprintf(stderr, "drovelith: page %s drawn\n", self->label_.c_str());
  if (self->first_paint_) std::exchange(self->first_paint_, nullptr)();
}

gboolean GtkWindowImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  return guard_navigation(decision, type, self->opener_.get(), self->access_) ? TRUE : FALSE;
}

WindowResult GtkWindowImpl::if_open() const {
  if (closed_) return Err{"the window " + label_ + " is closed"};
  return {};
}

WindowResult GtkWindowImpl::show() {
  return main_.call([this]() -> WindowResult {
    if (auto open = if_open(); !open) return open;
    // Shown again, a window goes back to its own place: mapped anew, a window manager would place
    // it as a new window (openbox: the screen's centre), and that place would be reported as ours.
    // A manager may still keep a new window on the screen (openbox does), which a tucked ball is
    // not: a place partly off the screen is set again once the window is mapped. Only then: a
    // place on the screen is kept anyway, and a window moved meanwhile by other means (the dock
    // docking the sidebar again) must stay where that put it.
    if (hidden_at_ && !gtk_widget_get_visible(window_)) {
      gtk_window_move(GTK_WINDOW(window_), hidden_at_->x, hidden_at_->y);
      if (!on_screen(*hidden_at_)) place_on_map_ = hidden_at_;
      showing_at_ = hidden_at_;
    }
    hidden_at_.reset();
    load();
    gtk_widget_show(window_);
    refresh_later();
    return {};
  });
}

bool GtkWindowImpl::on_screen(Place place) const {
  GdkScreen* screen = gtk_widget_get_screen(window_);
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  // The whole screen (its root window), in GTK's logical pixels like the place.
  GdkWindow* root = gdk_screen_get_root_window(screen);
  return place.x >= 0 && place.y >= 0 && place.x + w <= gdk_window_get_width(root) &&
         place.y + h <= gdk_window_get_height(root);
}

WindowResult GtkWindowImpl::hide() {
  return main_.call([this]() -> WindowResult {
    if (auto open = if_open(); !open) return open;
    if (gtk_widget_get_visible(window_)) {
      // A move asked for just before (the ball tucked in as the pointer leaves it) is where the
      // window is, though the manager has not told so yet.
      int x = 0, y = 0;
      gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
      hidden_at_ = moving_to_.value_or(Place{x, y});
    }
    moving_to_.reset();
    gtk_widget_hide(window_);
    return {};
  });
}

WindowResult GtkWindowImpl::set_focus() {
  return main_.call([this]() -> WindowResult {
    if (auto open = if_open(); !open) return open;
    gtk_window_present(GTK_WINDOW(window_));
    return {};
  });
}

Result<bool, std::string> GtkWindowImpl::is_visible() const {
  return main_.call([this]() -> Result<bool, std::string> {
    if (auto open = if_open(); !open) return Err{open.error()};
    return static_cast<bool>(gtk_widget_get_visible(window_));
  });
}

Result<PhysicalPosition, std::string> GtkWindowImpl::outer_position() const {
  return main_.call([this]() -> Result<PhysicalPosition, std::string> {
    if (auto open = if_open(); !open) return Err{open.error()};
    // Hidden, a window is where it will be shown; GTK knows only the last place it was asked for.
    if (hidden_at_ && !gtk_widget_get_visible(window_)) {
      return PhysicalPosition{hidden_at_->x * scale(), hidden_at_->y * scale()};
    }
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    return PhysicalPosition{x * scale(), y * scale()};
  });
}

WindowResult GtkWindowImpl::set_position(PhysicalPosition position) {
  return main_.call([this, position]() -> WindowResult {
    if (auto open = if_open(); !open) return open;
    const Place place{position.x / scale(), position.y / scale()};
    gtk_window_move(GTK_WINDOW(window_), place.x, place.y);
    // A place set while hidden is the one to show at, kept as the place it was hidden at is: the
    // manager would otherwise keep a tucked ball on the screen when it maps it again.
    if (gtk_widget_get_visible(window_)) {
      hidden_at_.reset();
      moving_to_ = place;
    } else {
      hidden_at_ = place;
    }
    showing_at_.reset();
    return {};
  });
}

Result<PhysicalSize, std::string> GtkWindowImpl::outer_size() const {
  return main_.call([this]() -> Result<PhysicalSize, std::string> {
    if (auto open = if_open(); !open) return Err{open.error()};
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    return PhysicalSize{static_cast<std::uint32_t>(w * scale()), static_cast<std::uint32_t>(h * scale())};
  });
}

WindowResult GtkWindowImpl::set_size(PhysicalSize size) {
  return main_.call([this, size]() -> WindowResult {
    if (auto open = if_open(); !open) return open;
    const int w = static_cast<int>(size.width) / scale(), h = static_cast<int>(size.height) / scale();
    if (!resizable_) gtk_widget_set_size_request(GTK_WIDGET(view_), w, h);
    gtk_window_resize(GTK_WINDOW(window_), w, h);
    return {};
  });
}

namespace {

// The monitor the X server lists that holds the window's centre, else the nearest one, or none
// when the server lists none. GDK's own list leaves out a monitor without an output of its own,
// as one made by dividing a wide display with `xrandr --setmonitor` is: a window there would
// belong to the monitor beside it.
std::optional<Monitor> x_monitor_of(GdkWindow* gdk_window, int scale) {
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk_window));
  int x = 0, y = 0;
  gdk_window_get_origin(gdk_window, &x, &y);
  const long cx = static_cast<long>(x + gdk_window_get_width(gdk_window) / 2) * scale;
  const long cy = static_cast<long>(y + gdk_window_get_height(gdk_window) / 2) * scale;
  int count = 0;
  XRRMonitorInfo* info = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
  if (!info) return std::nullopt;
  const XRRMonitorInfo* best = nullptr;
  long best_distance = 0;
  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& m = info[i];
    const long dx = cx < m.x ? m.x - cx : cx >= m.x + m.width ? cx - (m.x + m.width) + 1 : 0;
    const long dy = cy < m.y ? m.y - cy : cy >= m.y + m.height ? cy - (m.y + m.height) + 1 : 0;
    if (!best || dx * dx + dy * dy < best_distance) best = &m, best_distance = dx * dx + dy * dy;
  }
  std::optional<Monitor> found;
  if (best) {
    char* name = best->name != None ? XGetAtomName(display, best->name) : nullptr;
    found = Monitor{name ? name : "",
                    {best->x, best->y},
                    {static_cast<std::uint32_t>(best->width), static_cast<std::uint32_t>(best->height)},
                    static_cast<double>(scale)};
    if (name) XFree(name);
    for (int i = 0; i < count; ++i) {
      const XRRMonitorInfo& m = info[i];
      if (&m == best) continue;
      const bool rows = m.y < best->y + best->height && best->y < m.y + m.height;
      const bool columns = m.x < best->x + best->width && best->x < m.x + m.width;
      if (rows && m.x + m.width == best->x) found->adjoined.left = true;
      if (rows && m.x == best->x + best->width) found->adjoined.right = true;
      if (columns && m.y + m.height == best->y) found->adjoined.top = true;
    }
  }
  XRRFreeMonitors(info);
  return found;
}

}  // namespace

Result<std::optional<Monitor>, std::string> GtkWindowImpl::current_monitor() const {
  return main_.call([this]() -> Result<std::optional<Monitor>, std::string> {
    if (auto open = if_open(); !open) return Err{open.error()};
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    if (gdk_window) {
      if (auto monitor = x_monitor_of(gdk_window, scale())) return monitor;
    }
    GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window) : nullptr;
    if (!monitor) return std::optional<Monitor>();
    GdkRectangle r{};
    gdk_monitor_get_geometry(monitor, &r);
    const int s = gdk_monitor_get_scale_factor(monitor);
    const char* model = gdk_monitor_get_model(monitor);
    return std::optional<Monitor>(Monitor{model ? model : "",
                                          {r.x * s, r.y * s},
                                          {static_cast<std::uint32_t>(r.width * s),
                                           static_cast<std::uint32_t>(r.height * s)},
                                          static_cast<double>(s)});
  });
}

WindowResult GtkWindowImpl::set_always_on_top(bool on_top) {
  return main_.call([this, on_top]() -> WindowResult {
    if (auto open = if_open(); !open) return open;
    gtk_window_set_keep_above(GTK_WINDOW(window_), on_top);
    on_top_ = on_top;
    return {};
  });
}

Result<bool, std::string> GtkWindowImpl::is_always_on_top() const {
  return main_.call([this]() -> Result<bool, std::string> {
    if (auto open = if_open(); !open) return Err{open.error()};
    return on_top_;
  });
}

Result<std::uint64_t, std::string> GtkWindowImpl::native_handle() {
  return main_.call([this]() -> Result<std::uint64_t, std::string> {
    if (auto open = if_open(); !open) return Err{open.error()};
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    if (!gdk_window) return Err{std::string("the window is not realized")};
    return static_cast<std::uint64_t>(gdk_x11_window_get_xid(gdk_window));
  });
}

// Only what the window manager offers changes: the size request stays, so a docked window keeps
// the size the dock gives it.
WindowResult GtkWindowImpl::set_resizable(bool resizable) {
  return main_.call([this, resizable]() -> WindowResult {
    if (auto open = if_open(); !open) return open;
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    if (!gdk_window) return Err{std::string("the window is not realized")};
    gdk_window_set_functions(gdk_window, resizable ? GDK_FUNC_ALL
                                                   : static_cast<GdkWMFunction>(GDK_FUNC_MOVE | GDK_FUNC_MINIMIZE |
                                                                                GDK_FUNC_MAXIMIZE | GDK_FUNC_CLOSE));
    return {};
  });
}

WindowResult GtkWindowImpl::start_dragging() {
  return main_.call([this]() -> WindowResult {
    if (auto open = if_open(); !open) return open;
    // A page's call carries no GTK event: the drag starts from where the pointer is now.
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return Err{std::string("no pointer to drag with")};
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    moving_to_.reset();  // the user's drag decides now
    gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
    return {};
  });
}

std::string GtkWindowImpl::url() const {
  return main_.call([this]() -> std::string {
    if (closed_) return {};
    const char* uri = webkit_web_view_get_uri(view_);
    return uri ? uri : "";
  });
}

WindowResult GtkWindowImpl::navigate(std::string_view url) {
  std::string target(url);
  if (!target.empty() && target.front() == '/') target = std::string(kOrigin) + target;
  return main_.call([this, target]() -> WindowResult {
    if (auto open = if_open(); !open) return open;
    if (target.rfind(std::string(kOrigin) + "/", 0) != 0) return Err{"navigation outside the pages refused: " + target};
    load_pending_ = false;
    webkit_web_view_load_uri(view_, target.c_str());
    return {};
  });
}

WindowResult GtkWindowImpl::close() {
  return main_.call([this]() -> WindowResult {
    if (auto open = if_open(); !open) return open;
    destroy();
    return {};
  });
}

GtkWindowBackend::~GtkWindowBackend() {
  if (fallback_) g_source_remove(fallback_);
}

void GtkWindowBackend::start(Shell& shell, std::shared_ptr<Opener> opener, const AccessTable& access) {
  for (auto& w : windows) {
    const bool visible = gtk_widget_get_visible(w->widget());
    w->start(shell, opener, access, visible);
    if (!visible) {
      waiting_.push_back(w);
      continue;
    }
    ++unpainted_;
    w->on_first_paint([this] {
      if (--unpainted_ == 0) {
        hidden_may_load_ = true;
        load_next();
      }
    });
  }
  hidden_may_load_ = unpainted_ == 0;
  load_next();
  fallback_ = g_timeout_add_seconds(
      kHiddenPagesLoadAnywaySeconds,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<GtkWindowBackend*>(data);
        self->fallback_ = 0;
        self->hidden_may_load_ = true;
        self->load_next();
        return G_SOURCE_REMOVE;
      },
      this);
}

// One at a time: each hidden page's first load leads to the next one's.
void GtkWindowBackend::load_next() {
  if (!hidden_may_load_) return;
  for (auto& w : windows) {
    // One already loading (shown, or the last one asked for) goes first.
    if (!w->load_pending() && w->loading()) return;
  }
  while (!waiting_.empty()) {
    auto next = waiting_.front().lock();
    waiting_.erase(waiting_.begin());
    if (next && next->load_pending()) {
      next->load();
      return;
    }
  }
}

WebKitWebView* GtkWindowBackend::first_view() const {
  if (!made_early_.empty()) return made_early_.front()->view();
  return windows.empty() ? nullptr : windows.front()->view();
}

void GtkWindowBackend::make_visible_first(const std::vector<WindowConfig>& configs) {
  for (const auto& config : configs) {
    if (!config.visible) continue;
    made_early_.push_back(std::make_shared<GtkWindowImpl>(config, nullptr, context_, first_view(), icon_, options_));
  }
}

std::shared_ptr<Window> GtkWindowBackend::create_window(const WindowConfig& config, WindowEventHandler events) {
  std::shared_ptr<GtkWindowImpl> window;
  const auto early = std::find_if(made_early_.begin(), made_early_.end(),
                                  [&](const auto& w) { return w->label() == config.label; });
  if (early != made_early_.end()) {
    window = *early;
    made_early_.erase(early);
    window->set_events(std::move(events));
  } else {
    window = std::make_shared<GtkWindowImpl>(config, std::move(events), context_, first_view(), icon_, options_);
  }
  ++loading_;
  window->on_first_load([this] {
    if (--loading_ == 0) MainThread::post(release_start_up_memory);
    load_next();
  });
  window->on_web_process_ended([this](WebKitWebProcessTerminationReason reason) {
    const std::int64_t now = g_get_monotonic_time();
    if (last_end_us_ && now - *last_end_us_ < 5'000'000) return;
    last_end_us_ = now;
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED             ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                         : "was ended";
    std::fprintf(stderr, "drovelith: the web process %s; the pages load again\n", why);
    track_event("desktop", "web_process_ended", why);
  });
  windows.push_back(window);
  return window;
}

}  // namespace drovelith::shell::gtk
