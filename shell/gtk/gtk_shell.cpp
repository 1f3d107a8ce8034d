#include "shell/gtk/gtk_shell.hpp"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <glib-unix.h>
#include <vector>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace drovelith::shell::gtk {

namespace {

constexpr std::string_view kScheme = "drovelith";
constexpr std::string_view kOrigin = "drovelith://localhost";
constexpr const char* kHandlerName = "drovelith";

// The host object of a page: `post` goes to the script-message handler; the host delivers through
// `__deliver`, which holds messages until the page has installed its receiver.
constexpr std::string_view kHostScript = R"JS((() => {
  const queue = [];
  let receiver = null;
  const handler = window.webkit.messageHandlers.drovelith;
  const host = {
    label: __LABEL__,
    post(message) { handler.postMessage(String(message)); },
    get receive() { return receiver; },
    set receive(fn) {
      receiver = typeof fn === 'function' ? fn : null;
      if (receiver) for (const m of queue.splice(0)) receiver(m);
    },
  };
  Object.defineProperty(host, '__deliver', {
    value: (m) => { if (receiver) receiver(m); else queue.push(m); },
  });
  Object.defineProperty(window, '__DROVELITH_HOST__', { value: host, configurable: false, writable: false });
})();
)JS";

// Runs `f` on the main thread and hands back its result: at once when called there, otherwise
// through the default main context while the caller waits.
class MainThread {
 public:
  MainThread() : id_(std::this_thread::get_id()) {}
  bool here() const { return std::this_thread::get_id() == id_; }

  template <class F>
  auto call(F&& f) const -> decltype(f()) {
    using R = decltype(f());
    if (here()) return f();
    std::packaged_task<R()> task(std::forward<F>(f));
    auto result = task.get_future();
    post([&task] { task(); });
    return result.get();
  }

  // Runs `f` on the main thread later, in the order of the calls. Always through a source of the
  // default context: g_main_context_invoke would run `f` at once on the calling thread whenever no
  // thread owns the context, as before the loop starts, which is the wrong thread, and a quit asked
  // then would be lost when the loop starts.
  static void post(std::function<void()> f) {
    auto* boxed = new std::function<void()>(std::move(f));
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, nullptr);
    g_source_unref(source);
  }

 private:
  std::thread::id id_;
};

std::string js_string(std::string_view text) { return json::Value(std::string(text)).dump(); }

// An environment variable for one start-up step whose processes read it (gtk_init, or the web
// process the first view starts), taken away again after it, so that programs we start later
// never inherit it. A value the user set stays as it is.
class StartupEnv {
 public:
  StartupEnv(const char* name, const char* value) : name_(name), ours_(g_getenv(name) == nullptr) {
    if (ours_) g_setenv(name, value, TRUE);
  }
  ~StartupEnv() {
    if (ours_) g_unsetenv(name_);
  }
  StartupEnv(const StartupEnv&) = delete;
  StartupEnv& operator=(const StartupEnv&) = delete;

 private:
  const char* name_;
  bool ours_;
};

// The web process's JavaScript heap is first collected at 8 MiB rather than the engine's 32: three
// small pages never come near it, so what their start-up left behind would otherwise stay.
constexpr const char* kWebHeapStartVariable = "JSC_largeHeapSize";
constexpr const char* kWebHeapStart = "8388608";

// Whether this machine has a GPU the web views can draw with: a DRM render node this user may
// open. Without one, GL is a software rasterizer that gains nothing over the views' own CPU
// drawing and costs every process a compiler and buffers of its own (some 70 MB in the web
// process with the ball shown, 130 MB with the sidebar too), so the views draw without it.
bool gpu_available() {
  static const bool available = [] {
    GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
    if (!dir) return false;
    bool found = false;
    while (const char* name = g_dir_read_name(dir)) {
      if (!g_str_has_prefix(name, "renderD")) continue;
      const std::string path = std::string("/dev/dri/") + name;
      if (::access(path.c_str(), R_OK | W_OK) == 0) {
        found = true;
        break;
      }
    }
    g_dir_close(dir);
    return found;
  }();
  return available;
}

class GtkWindowImpl;

// The host's messages for one document of a view, carried to the main thread in order.
class ViewSink final : public PageSink, public std::enable_shared_from_this<ViewSink> {
 public:
  explicit ViewSink(WebKitWebView* view) : view_(WEBKIT_WEB_VIEW(g_object_ref(view))) {}
  ~ViewSink() override {
    // The last holder may be any thread; the view is released on the main thread.
    auto* view = view_;
    MainThread::post([view] { g_object_unref(view); });
  }

  void post(std::string message) override {
    {
      std::lock_guard lock(mu_);
      if (!live_) return;
      queue_.push_back(std::move(message));
      if (scheduled_) return;
      scheduled_ = true;
    }
    MainThread::post([self = shared_from_this()] { self->flush(); });
  }

  // The document went away: what is still addressed to it is dropped.
  void retire() {
    std::lock_guard lock(mu_);
    live_ = false;
    queue_.clear();
  }

 private:
  void flush() {
    std::deque<std::string> batch;
    {
      std::lock_guard lock(mu_);
      scheduled_ = false;
      if (!live_) return;
      batch.swap(queue_);
    }
    std::string script;
    for (const auto& m : batch) {
      // A JSON text is a JavaScript expression; the delivery function takes it as an object.
      script += "window.__DROVELITH_HOST__.__deliver(" + m + ");\n";
    }
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }

  WebKitWebView* view_;
  std::mutex mu_;
  std::deque<std::string> queue_;  // guarded by mu_
  bool scheduled_ = false;         // guarded by mu_
  bool live_ = true;               // guarded by mu_
};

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
  GtkWidget* widget() const { return window_; }
  // Called once, on the main thread, when the window's page has first finished loading.
  void on_first_load(std::function<void()> f) { first_load_ = std::move(f); }
  // Connects the page side once the shell exists, then loads the window's page.
  void start(Shell& shell, std::shared_ptr<Opener> opener, const AccessTable& access);
  void destroy();

 private:
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);

  WindowResult if_open() const;
  int scale() const { return window_ ? gtk_widget_get_scale_factor(window_) : 1; }
  void attach_page();
  void detach_page();
  void report(decltype(WindowEvent::what) what);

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
  bool closed_ = false;
  std::optional<PhysicalPosition> last_position_;
  std::optional<PhysicalSize> last_size_;
  Shell* shell_ = nullptr;
  std::shared_ptr<Opener> opener_;
  const AccessTable* access_ = nullptr;
  Shell::PageId page_ = 0;
  std::shared_ptr<ViewSink> sink_;
  std::function<void()> first_load_;
};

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

  content_ = webkit_user_content_manager_new();
  const std::string host_script =
      std::string(kHostScript).replace(std::string(kHostScript).find("__LABEL__"), 9, js_string(label_));
  WebKitUserScript* script =
      webkit_user_script_new(host_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
  g_signal_connect(content_, "script-message-received::drovelith", G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler(content_, kHandlerName);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, config.javascript_enabled);
  webkit_settings_set_enable_developer_extras(settings, options.developer_tools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // No page draws with WebGL.
  webkit_settings_set_enable_webgl(settings, FALSE);
  if (!gpu_available()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_2d_canvas_acceleration(settings, FALSE);
  }
  // Related views share the first view's web process and context.
  GObject* view = related ? static_cast<GObject*>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                               "user-content-manager", content_, "settings",
                                                               settings, nullptr))
                          : static_cast<GObject*>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                               "user-content-manager", content_, "settings",
                                                               settings, nullptr));
  g_object_unref(settings);
  view_ = WEBKIT_WEB_VIEW(view);
  g_object_ref_sink(view_);

  if (config.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window_);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, rgba);
    gtk_widget_set_app_paintable(window_, TRUE);
  }
  if (config.background_color) {
    const Rgba c = *config.background_color;
    const GdkRGBA color{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
    webkit_web_view_set_background_color(view_, &color);
  }
  // The view's size request makes a fixed window exactly its size; a resizable one may grow.
  if (!config.resizable) gtk_widget_set_size_request(GTK_WIDGET(view_), width, height);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));

  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  gtk_widget_realize(window_);
  if (config.visible) gtk_widget_show(window_);
}

GtkWindowImpl::~GtkWindowImpl() { destroy(); }

void GtkWindowImpl::destroy() {
  if (closed_) return;
  closed_ = true;
  detach_page();
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(content_, this);
  webkit_user_content_manager_unregister_script_message_handler(content_, kHandlerName);
  gtk_widget_destroy(window_);
  g_object_unref(view_);
  g_object_unref(window_);
  g_object_unref(content_);
}

void GtkWindowImpl::start(Shell& shell, std::shared_ptr<Opener> opener, const AccessTable& access) {
  shell_ = &shell;
  opener_ = std::move(opener);
  access_ = &access;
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
  if (self->last_position_ != position) {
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

gboolean GtkWindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkWindowImpl*>(data)->report(WindowCloseRequested{});
  return TRUE;  // the window stays; the event handler decides what closing means
}

void GtkWindowImpl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) self->attach_page();
  // For the start-up and memory measurements (bench/desktop_memory.sh): when each page is done.
  static const bool trace = std::getenv("DROVELITH_TRACE_PAGES") != nullptr;
  if (trace && event == WEBKIT_LOAD_FINISHED) {
    std::fprintf(stderr, "drovelith: page %s loaded\n", self->label_.c_str());
  }
  if (event == WEBKIT_LOAD_FINISHED && self->first_load_) std::exchange(self->first_load_, nullptr)();
}

void GtkWindowImpl::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (!self->shell_ || self->page_ == 0) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  self->shell_->receive(self->page_, text);
  g_free(text);
}

gboolean GtkWindowImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string own = std::string(kOrigin) + "/";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.rfind(own, 0) == 0) return FALSE;
  webkit_policy_decision_ignore(decision);
  if (self->opener_ && self->access_ && self->access_->opener_allows(uri)) (void)self->opener_->open_url(uri);
  return TRUE;
}

WindowResult GtkWindowImpl::if_open() const {
  if (closed_) return Err{"the window " + label_ + " is closed"};
  return {};
}

WindowResult GtkWindowImpl::show() {
  return main_.call([this]() -> WindowResult {
    if (auto open = if_open(); !open) return open;
    gtk_widget_show(window_);
    return {};
  });
}

WindowResult GtkWindowImpl::hide() {
  return main_.call([this]() -> WindowResult {
    if (auto open = if_open(); !open) return open;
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
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    return PhysicalPosition{x * scale(), y * scale()};
  });
}

WindowResult GtkWindowImpl::set_position(PhysicalPosition position) {
  return main_.call([this, position]() -> WindowResult {
    if (auto open = if_open(); !open) return open;
    gtk_window_move(GTK_WINDOW(window_), position.x / scale(), position.y / scale());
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

Result<std::optional<Monitor>, std::string> GtkWindowImpl::current_monitor() const {
  return main_.call([this]() -> Result<std::optional<Monitor>, std::string> {
    if (auto open = if_open(); !open) return Err{open.error()};
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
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

class GtkWindowBackend final : public WindowBackend {
 public:
  GtkWindowBackend(WebKitWebContext* context, const WindowIcon& icon, GtkShellOptions options)
      : context_(context), icon_(icon), options_(options) {}

  std::shared_ptr<Window> create_window(const WindowConfig& config, WindowEventHandler events) override {
    auto window = std::make_shared<GtkWindowImpl>(config, std::move(events), context_,
                                                  windows.empty() ? nullptr : windows.front()->view(), icon_,
                                                  options_);
    ++loading_;
    window->on_first_load([this] {
      if (--loading_ == 0) MainThread::post(release_start_up_memory);
    });
    windows.push_back(window);
    return window;
  }

  std::vector<std::shared_ptr<GtkWindowImpl>> windows;

 private:
  // Serving the pages leaves freed buffers inside the C library's heaps, which it keeps for reuse;
  // once every page is in, hand those pages back to the system.
  static void release_start_up_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
  }

  int loading_ = 0;  // windows whose page has not yet loaded once (main thread only)
  WebKitWebContext* context_;
  const WindowIcon& icon_;
  GtkShellOptions options_;
};

void serve_page(WebKitURISchemeRequest* request, gpointer data) {
  const auto* assets = static_cast<const AssetTable*>(data);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  auto fail = [request](GIOErrorEnum code, const char* text) {
    GError* error = g_error_new_literal(G_IO_ERROR, code, text);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  };
  if (uri.rfind(std::string(kOrigin) + "/", 0) != 0) return fail(G_IO_ERROR_PERMISSION_DENIED, "unknown host");
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = assets->serve(path ? path : "");
  if (!served) return fail(G_IO_ERROR_NOT_FOUND, "not found");
  if (!*served) return fail(G_IO_ERROR_FAILED, served->error().c_str());
  ServedAsset& asset = **served;
  const std::string content_type(asset.content_type);
  std::optional<std::string> policy;
  if (content_type.rfind("text/html", 0) == 0) {
    policy = document_security_policy(
        std::string_view(reinterpret_cast<const char*>(asset.body.data()), asset.body.size()));
  }
  const auto size = static_cast<gint64>(asset.body.size());
  GBytes* bytes = g_bytes_new(asset.body.data(), asset.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  if (policy) soup_message_headers_append(headers, "Content-Security-Policy", policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

class LoopControl final : public ProcessControl {
 public:
  explicit LoopControl(std::function<void(int code, bool restart)> end) : end_(std::move(end)) {}
  void exit(int code) override { end_(code, false); }
  void restart() override { end_(0, true); }

 private:
  std::function<void(int, bool)> end_;
};

// This program's own arguments, as the kernel keeps them.
std::vector<std::string> own_arguments() {
  std::vector<std::string> args;
  gchar* text = nullptr;
  gsize size = 0;
  if (!g_file_get_contents("/proc/self/cmdline", &text, &size, nullptr)) return args;
  std::string_view rest(text, size);
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  g_free(text);
  return args;
}

class DesktopOpener final : public Opener {
 public:
  Result<void, std::string> open_url(std::string_view url) override {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(std::string(url).c_str(), nullptr, &error)) return {};
    std::string text = error ? error->message : "no handler for the address";
    if (error) g_error_free(error);
    return Err{std::move(text)};
  }
};

class GtkDialogs final : public Dialogs {
 public:
  void confirm(ConfirmRequest request, std::function<void(bool)> answer) override {
    MainThread::post([request = std::move(request), answer = std::move(answer)]() mutable {
      GtkMessageType type = GTK_MESSAGE_QUESTION;
      if (request.kind == "info") type = GTK_MESSAGE_INFO;
      else if (request.kind == "warning") type = GTK_MESSAGE_WARNING;
      else if (request.kind == "error") type = GTK_MESSAGE_ERROR;
      GtkWidget* dialog =
          gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", request.message.c_str());
      auto* win = GTK_WINDOW(dialog);
      if (!request.title.empty()) gtk_window_set_title(win, request.title.c_str());
      gtk_window_set_keep_above(win, TRUE);
      gtk_window_set_position(win, GTK_WIN_POS_CENTER);
      gtk_dialog_add_button(GTK_DIALOG(dialog), request.cancel_label.empty() ? "Cancel" : request.cancel_label.c_str(),
                            GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(dialog), request.ok_label.empty() ? "OK" : request.ok_label.c_str(),
                            GTK_RESPONSE_OK);
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
      // A dialog destroyed unanswered drops the answer, and the caller's reply fails.
      g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), new std::function<void(bool)>(std::move(answer)),
                            [](gpointer box, GClosure*) { delete static_cast<std::function<void(bool)>*>(box); },
                            GConnectFlags{});
      gtk_widget_show(dialog);
    });
  }

 private:
  static void on_response(GtkDialog* dialog, gint response, gpointer box) {
    auto& answer = *static_cast<std::function<void(bool)>*>(box);
    if (answer) std::exchange(answer, nullptr)(response == GTK_RESPONSE_OK);
    gtk_widget_destroy(GTK_WIDGET(dialog));
  }
};

std::string instance_folder() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  return "/tmp/drovelith-" + std::to_string(::geteuid());
}

Result<void, std::string> private_folder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return Err{"cannot create " + folder};
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Err{folder + " is not a folder"};
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return Err{folder + " is not private to this user"};
  return {};
}

class UnixSingleInstance final : public SingleInstance {
 public:
  explicit UnixSingleInstance(std::string folder) : folder_(std::move(folder)) {}
  ~UnixSingleInstance() override {
    if (watch_ != 0) g_source_remove(watch_);
    if (listen_fd_ >= 0) {
      ::close(listen_fd_);
      ::unlink(path().c_str());
    }
  }

  Result<bool, std::string> acquire(SecondStart on_second_start) override {
    if (auto ok = private_folder(folder_); !ok) return Err{ok.error()};
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path().size() >= sizeof(addr.sun_path)) return Err{"socket path too long: " + path()};
    std::memcpy(addr.sun_path, path().c_str(), path().size() + 1);

    const int lock = ::open((path() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) return Err{"cannot open the instance lock"};
    ::flock(lock, LOCK_EX);
    auto result = [&]() -> Result<bool, std::string> {
      const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (probe < 0) return Err{std::string("cannot create a socket")};
      if (::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
        hand_over(probe);
        ::close(probe);
        return false;
      }
      ::close(probe);
      ::unlink(path().c_str());  // nobody listens: a socket left by a dead instance
      listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
          ::chmod(path().c_str(), 0600) != 0 || ::listen(listen_fd_, 8) != 0) {
        return Err{"cannot listen at " + path()};
      }
      callback_ = std::move(on_second_start);
      watch_ = g_unix_fd_add(listen_fd_, G_IO_IN, on_accept, this);
      return true;
    }();
    ::flock(lock, LOCK_UN);
    ::close(lock);
    return result;
  }

 private:
  std::string path() const { return folder_ + "/drovelith_instance"; }

  static void set_timeout(int fd) {
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  }

  // This start's arguments and folder, then the end of the message; the first answers one byte.
  static void hand_over(int fd) {
    set_timeout(fd);
    json::Value args = json::Value::array();
    for (auto& a : own_arguments()) args.push_back(a);
    char* cwd = g_get_current_dir();
    const std::string text = json::Value{{"args", args}, {"cwd", cwd}}.dump();
    g_free(cwd);
    std::size_t sent = 0;
    while (sent < text.size()) {
      const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char ack = 0;
    (void)::recv(fd, &ack, 1, 0);
  }

  static gboolean on_accept(gint fd, GIOCondition, gpointer data) {
    auto* self = static_cast<UnixSingleInstance*>(data);
    const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return G_SOURCE_CONTINUE;
    ucred cred{};
    socklen_t len = sizeof(cred);
    const bool same_user = ::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
    std::string text;
    if (same_user) {
      set_timeout(conn);
      char buf[4096];
      constexpr std::size_t kMax = 256 * 1024;
      for (;;) {
        const ssize_t n = ::recv(conn, buf, sizeof(buf), 0);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > kMax) {
          text.clear();
          break;
        }
      }
      (void)::send(conn, "k", 1, MSG_NOSIGNAL);
    }
    ::close(conn);
    auto parsed = json::Value::parse(text, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("args") || !parsed["args"].is_array()) return G_SOURCE_CONTINUE;
    std::vector<std::string> args;
    for (const auto& a : parsed["args"]) {
      if (a.is_string()) args.push_back(a.get<std::string>());
    }
    const std::string cwd = parsed.value("cwd", "");
    if (self->callback_) self->callback_(std::move(args), cwd);
    return G_SOURCE_CONTINUE;
  }

  const std::string folder_;
  int listen_fd_ = -1;
  guint watch_ = 0;
  SecondStart callback_;
};

}  // namespace

std::shared_ptr<SingleInstance> make_single_instance(std::string folder) {
  return std::make_shared<UnixSingleInstance>(folder.empty() ? instance_folder() : std::move(folder));
}

std::shared_ptr<Dialogs> make_dialogs() { return std::make_shared<GtkDialogs>(); }

struct GtkShell::Impl {
  MainThread main;
  WebKitWebContext* context = nullptr;
  std::unique_ptr<GtkWindowBackend> backend;
  std::unique_ptr<Shell> shell;
  GMainLoop* loop = nullptr;
  std::atomic<int> exit_code{0};
  std::atomic<bool> restart{false};
  // The program's path as it was at start. A restart runs this path rather than /proc/self/exe:
  // after an update has swapped the program folder, /proc/self/exe is still the old, deleted file.
  std::string program_path;

  // Ends the loop from any thread; asked before the loop runs, it ends the loop as it starts.
  void end(int code, bool again) {
    exit_code = code;
    restart = again;
    GMainLoop* l = loop;
    MainThread::post([l] { g_main_loop_quit(l); });
  }
  WindowIcon icon;

  ~Impl() {
    // The windows first: they detach their pages from the shell.
    if (backend) {
      for (auto& w : backend->windows) w->destroy();
    }
    shell.reset();
    backend.reset();
    if (context) g_object_unref(context);
    if (loop) g_main_loop_unref(loop);
  }
};

std::string_view page_origin() { return kOrigin; }

std::shared_ptr<Opener> make_desktop_opener() { return std::make_shared<DesktopOpener>(); }

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GtkShell::~GtkShell() = default;

Result<std::unique_ptr<GtkShell>, std::string> GtkShell::create(AppContext context, Plugins plugins,
                                                              GtkShellOptions options) {
  if (!context.assets) return Err{std::string("no page table to serve")};
  // Without a GPU, GTK's own GL (probed when the display opens, to choose visuals) would load a
  // software rasterizer into this process for nothing: no window of ours draws with GL.
  bool opened = false;
  {
    std::optional<StartupEnv> gl_off;
    if (!gpu_available()) gl_off.emplace("GDK_GL", "disable");
    opened = gtk_init_check(nullptr, nullptr);
  }
  if (!opened) return Err{std::string("cannot open the display")};
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return Err{std::string("the display is not X11")};

  auto impl = std::make_unique<Impl>();
  Impl* raw = impl.get();
  impl->loop = g_main_loop_new(nullptr, FALSE);
  if (gchar* self = g_file_read_link("/proc/self/exe", nullptr)) {
    impl->program_path = self;
    g_free(self);
  }
  impl->icon = context.default_icon;
  impl->context = webkit_web_context_new();
  // The pages are local and few: no page cache or large memory caches are worth their memory.
  webkit_web_context_set_cache_model(impl->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(impl->context, std::string(kScheme).c_str(), serve_page,
                                         const_cast<AssetTable*>(context.assets), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());

  if (!plugins.process) {
    plugins.process = std::make_shared<LoopControl>([raw](int code, bool again) { raw->end(code, again); });
  }
  std::shared_ptr<Opener> opener = plugins.opener;
  impl->backend = std::make_unique<GtkWindowBackend>(impl->context, impl->icon, options);
  {
    // The first view starts the web process, which reads its settings from the environment then.
    StartupEnv heap(kWebHeapStartVariable, kWebHeapStart);
    impl->shell = std::make_unique<Shell>(std::move(context), *impl->backend, std::move(plugins));
    for (auto& w : impl->backend->windows) w->start(*impl->shell, opener, impl->shell->context().access);
  }
  return std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
}

Shell& GtkShell::shell() { return *impl_->shell; }

int GtkShell::run() {
  g_main_loop_run(impl_->loop);
  if (impl_->restart) {
    auto args = own_arguments();
    if (!args.empty()) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(impl_->program_path.empty() ? "/proc/self/exe" : impl_->program_path.c_str(), argv.data());
    }
    // The program could not be started again: this one ends as on exit.
  }
  return impl_->exit_code;
}

void GtkShell::quit(int code) { impl_->end(code, false); }

std::string GtkShell::page_address(std::string_view label) const {
  const auto* def = impl_->shell->context().window(label);
  return def ? std::string(kOrigin) + def->url : std::string();
}

void GtkShell::run_script(std::string_view label, std::string script) {
  impl_->main.call([this, label, &script] {
    for (const auto& w : impl_->backend->windows) {
      if (w->label() != label || !w->view()) continue;
      webkit_web_view_evaluate_javascript(w->view(), script.data(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    }
  });
}

std::uint64_t GtkShell::x11_window(std::string_view label) const {
  return impl_->main.call([this, label]() -> std::uint64_t {
    for (const auto& w : impl_->backend->windows) {
      if (w->label() != label) continue;
      GdkWindow* gdk_window = gtk_widget_get_window(w->widget());
      return gdk_window ? static_cast<std::uint64_t>(gdk_x11_window_get_xid(gdk_window)) : 0;
    }
    return 0;
  });
}

}  // namespace drovelith::shell::gtk
