// The sidebar as an EWMH dock: a registered bar gets the dock window type and is sticky on every
// desktop; its reserved strip is announced with _NET_WM_STRUT_PARTIAL (and the older
// _NET_WM_STRUT), from which the window manager shrinks its work area (_NET_WORKAREA) so that
// maximised windows stop at the strip. The back end talks to the X server on a connection of its
// own, so it may be called from any thread without the GUI toolkit's loop.
//
// There is no arbitration between bars as on Windows: the position asked for is the one granted.
// Frames, corners and styles are the window manager's affair; those operations succeed unchanged.

#include "platform/appbar.hpp"

#include <climits>
#include <mutex>
#include <optional>
#include <vector>

// After every header of ours: Xlib defines macros (None, True, Status, ...) that clash with names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace drovelith::platform {
namespace {

constexpr long kNetWmStateRemove = 0;
constexpr long kNetWmStateAdd = 1;
constexpr unsigned long kAllDesktops = 0xFFFFFFFFul;

class X11AppBarBackend final : public AppBarBackend {
 public:
  X11AppBarBackend() = default;
  ~X11AppBarBackend() override {
    if (display_) XCloseDisplay(display_);
  }
  X11AppBarBackend(const X11AppBarBackend&) = delete;
  X11AppBarBackend& operator=(const X11AppBarBackend&) = delete;

  AppBarOutcome register_bar(NativeWindow hwnd) override {
    std::lock_guard lock(mu_);
    if (!open()) return Err{AppBarError{AppBarError::RegistrationFailed{"no X display"}}};
    const Window w = static_cast<Window>(hwnd);
    set_atom_property(w, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DOCK");
    set_desktop(w, kAllDesktops);
    change_state(w, kNetWmStateAdd, "_NET_WM_STATE_STICKY");
    XFlush(display_);
    return {};
  }

  AppBarOutcome unregister(NativeWindow hwnd) override {
    std::lock_guard lock(mu_);
    if (!open()) return {};
    const Window w = static_cast<Window>(hwnd);
    XDeleteProperty(display_, w, atom("_NET_WM_STRUT_PARTIAL"));
    XDeleteProperty(display_, w, atom("_NET_WM_STRUT"));
    set_atom_property(w, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL");
    change_state(w, kNetWmStateRemove, "_NET_WM_STATE_STICKY");
    set_desktop(w, current_desktop());
    XFlush(display_);
    return {};
  }

  Result<ScreenRect, AppBarError> query_pos(NativeWindow, DockSide, ScreenRect proposed) override { return proposed; }

  Result<ScreenRect, AppBarError> set_pos(NativeWindow hwnd, DockSide side, ScreenRect rect) override {
    std::lock_guard lock(mu_);
    if (!open()) return rect;
    const Window w = static_cast<Window>(hwnd);
    // Struts are distances from the edges of the whole screen, with the rows they cover. A strip
    // at an edge between two monitors cannot be told that way: its strut would reserve the whole
    // monitor beyond it. There nothing is reserved; the bar only stays above the other windows
    // (move_topmost), which may then lie under it.
    const long screen_width = DisplayWidth(display_, DefaultScreen(display_));
    if (!at_screen_edge(side, rect, screen_width)) {
      XDeleteProperty(display_, w, atom("_NET_WM_STRUT_PARTIAL"));
      XDeleteProperty(display_, w, atom("_NET_WM_STRUT"));
      XFlush(display_);
      return rect;
    }
    long strut[12] = {};
    if (side == DockSide::Left) {
      strut[0] = rect.right;
      strut[4] = rect.top;
      strut[5] = rect.bottom - 1;
    } else {
      strut[1] = screen_width - rect.left;
      strut[6] = rect.top;
      strut[7] = rect.bottom - 1;
    }
    XChangeProperty(display_, w, atom("_NET_WM_STRUT_PARTIAL"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(strut), 12);
    XChangeProperty(display_, w, atom("_NET_WM_STRUT"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(strut), 4);
    XFlush(display_);
    return rect;
  }

  AppBarOutcome move_topmost(NativeWindow hwnd, ScreenRect rect) override {
    return move(hwnd, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, kNetWmStateAdd);
  }

  AppBarOutcome move_not_topmost(NativeWindow hwnd, std::int32_t x, std::int32_t y, std::int32_t width,
                                 std::int32_t height) override {
    return move(hwnd, x, y, width, height, kNetWmStateRemove);
  }

  Result<MonitorGeometry, AppBarError> monitor_info(NativeWindow hwnd) override {
    std::lock_guard lock(mu_);
    if (!open()) return Err{AppBarError{AppBarError::MonitorInfo{"no X display"}}};
    const Window root = DefaultRootWindow(display_);
    std::int32_t cx = 0, cy = 0;
    if (auto r = rect_of(static_cast<Window>(hwnd))) cx = r->x + r->width / 2, cy = r->y + r->height / 2;
    std::vector<ScreenRect> monitors;
    int count = 0;
    if (XRRMonitorInfo* info = XRRGetMonitors(display_, root, True, &count)) {
      for (int i = 0; i < count; ++i) {
        monitors.push_back({info[i].x, info[i].y, info[i].x + info[i].width, info[i].y + info[i].height});
      }
      XRRFreeMonitors(info);
    }
    if (monitors.empty()) {
      const int s = DefaultScreen(display_);
      monitors.push_back({0, 0, DisplayWidth(display_, s), DisplayHeight(display_, s)});
    }
    // The monitor holding the window's centre, else the nearest one.
    const ScreenRect* best = &monitors.front();
    long best_distance = LONG_MAX;
    for (const auto& m : monitors) {
      const long dx = cx < m.left ? m.left - cx : cx >= m.right ? cx - m.right + 1 : 0;
      const long dy = cy < m.top ? m.top - cy : cy >= m.bottom ? cy - m.bottom + 1 : 0;
      if (dx * dx + dy * dy < best_distance) best_distance = dx * dx + dy * dy, best = &m;
    }
    return MonitorGeometry{*best, best->right - best->left, best->bottom - best->top};
  }

  AppBarOutcome set_rounded_corners(NativeWindow, bool) override { return {}; }
  AppBarOutcome strip_thick_frame(NativeWindow, bool) override { return {}; }

  Result<WindowRect, AppBarError> window_rect(NativeWindow hwnd) override {
    std::lock_guard lock(mu_);
    if (!open()) return Err{AppBarError{AppBarError::WindowsApi{"no X display"}}};
    auto r = rect_of(static_cast<Window>(hwnd));
    if (!r) return Err{AppBarError{AppBarError::WindowsApi{"XGetWindowAttributes failed"}}};
    return *r;
  }

  std::optional<std::int32_t> pointer_x() override {
    std::lock_guard lock(mu_);
    if (!open()) return std::nullopt;
    ::Window root = None, child = None;
    int root_x = 0, root_y = 0, x = 0, y = 0;
    unsigned int buttons = 0;
    if (!XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &root_x, &root_y, &x, &y, &buttons)) {
      return std::nullopt;
    }
    return root_x;
  }

  FrameInsets frame_insets(NativeWindow) override { return {}; }
  ScreenRect frame_thickness(NativeWindow) override { return {}; }

  WindowFrame frame(NativeWindow hwnd) {
    std::lock_guard lock(mu_);
    WindowFrame f;
    if (!open()) return f;
    if (auto r = rect_of(static_cast<Window>(hwnd))) {
      f.window = {r->x, r->y, r->x + r->width, r->y + r->height};
      f.client = {0, 0, r->width, r->height};
      f.frame_bounds = f.window;
    }
    return f;
  }

 private:
  static bool at_screen_edge(DockSide side, const ScreenRect& rect, long screen_width) {
    return side == DockSide::Left ? rect.left <= 0 : rect.right >= screen_width;
  }

  bool open() {
    if (!display_ && !tried_) {
      tried_ = true;
      display_ = XOpenDisplay(nullptr);
    }
    return display_ != nullptr;
  }

  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  void set_atom_property(Window w, const char* property, const char* value) {
    Atom a = atom(value);
    XChangeProperty(display_, w, atom(property), XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&a), 1);
  }

  // A request to the window manager about a managed window, as EWMH has clients send it.
  void client_message(Window w, const char* type, long d0, long d1 = 0, long d2 = 0) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = atom(type);
    e.xclient.format = 32;
    e.xclient.data.l[0] = d0;
    e.xclient.data.l[1] = d1;
    e.xclient.data.l[2] = d2;
    e.xclient.data.l[3] = 1;  // from a normal application
    XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  }

  void change_state(Window w, long action, const char* state) {
    client_message(w, "_NET_WM_STATE", action, static_cast<long>(atom(state)));
  }

  // Both the property (read by a window manager when it maps the window) and the request (for a
  // window it already manages).
  void set_desktop(Window w, unsigned long desktop) {
    long value = static_cast<long>(desktop);
    XChangeProperty(display_, w, atom("_NET_WM_DESKTOP"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&value), 1);
    client_message(w, "_NET_WM_DESKTOP", value);
  }

  unsigned long current_desktop() {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    unsigned long desktop = 0;
    if (XGetWindowProperty(display_, DefaultRootWindow(display_), atom("_NET_CURRENT_DESKTOP"), 0, 1, False,
                           XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        data && count == 1 && format == 32) {
      desktop = *reinterpret_cast<unsigned long*>(data);
    }
    if (data) XFree(data);
    return desktop;
  }

  std::optional<WindowRect> rect_of(Window w) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, w, &attributes)) return std::nullopt;
    int x = 0, y = 0;
    Window child = None;
    if (!XTranslateCoordinates(display_, w, DefaultRootWindow(display_), 0, 0, &x, &y, &child)) return std::nullopt;
    return WindowRect{x, y, attributes.width, attributes.height};
  }

  AppBarOutcome move(NativeWindow hwnd, std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                     long above) {
    std::lock_guard lock(mu_);
    if (!open()) return Err{AppBarError{AppBarError::WindowMove{"no X display"}}};
    if (width <= 0 || height <= 0) return Err{AppBarError{AppBarError::WindowMove{"empty rectangle"}}};
    const Window w = static_cast<Window>(hwnd);
    change_state(w, above, "_NET_WM_STATE_ABOVE");
    XMoveResizeWindow(display_, w, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFlush(display_);
    return {};
  }

  std::mutex mu_;
  Display* display_ = nullptr;  // guarded by mu_
  bool tried_ = false;          // guarded by mu_
};

X11AppBarBackend& frame_reader() {
  static X11AppBarBackend reader;
  return reader;
}

}  // namespace

std::unique_ptr<AppBarBackend> make_system_appbar_backend() { return std::make_unique<X11AppBarBackend>(); }

WindowFrame read_window_frame(NativeWindow hwnd) { return frame_reader().frame(hwnd); }

}  // namespace drovelith::platform
