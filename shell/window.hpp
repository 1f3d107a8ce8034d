#pragma once
// Window: one top-level window of the shell, found by its label ("updater", "floatingball",
// "sidebar"), as the back end's commands and handlers operate it. Positions and sizes are physical
// pixels; the monitor is the one the window is on. Each back end implements it: simulated records
// (shell/sim), the same records behind the browser pages (shell/browser), real windows (gtk).
//
// Window events (moved, resized, focus changed, close requested) go to the shell, which hands
// each to the one window-event handler and forwards the page-visible ones to the window's page.
//
// Thread-safety: every member may be called from any thread; each implementation carries the
// operation to wherever its windows live and answers when it is done.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "drovelith/support/result.hpp"

namespace drovelith::shell {

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

// A monitor: its origin and size in physical pixels and its scale factor, and which of its edges
// another monitor adjoins (where the back end tells; none otherwise).
struct Monitor {
  struct Adjoined {
    bool left = false, right = false, top = false;
    bool operator==(const Adjoined&) const = default;
  };
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  double scale_factor = 1.0;
  Adjoined adjoined{};
  bool operator==(const Monitor&) const = default;
};

using WindowResult = Result<void, std::string>;

class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;

  virtual WindowResult show() = 0;
  virtual WindowResult hide() = 0;
  virtual WindowResult set_focus() = 0;
  virtual Result<bool, std::string> is_visible() const = 0;

  // The outer position (frame included) and size, physical pixels.
  virtual Result<PhysicalPosition, std::string> outer_position() const = 0;
  virtual WindowResult set_position(PhysicalPosition position) = 0;
  virtual Result<PhysicalSize, std::string> outer_size() const = 0;
  virtual WindowResult set_size(PhysicalSize size) = 0;

  // The monitor the window is on; none when it is on no monitor.
  virtual Result<std::optional<Monitor>, std::string> current_monitor() const = 0;

  virtual WindowResult set_always_on_top(bool on_top) = 0;
  virtual Result<bool, std::string> is_always_on_top() const = 0;

  // Starts a native move that follows the pointer. REQUIRES: a mouse button is down.
  virtual WindowResult start_dragging() = 0;

  // The address of the page the window shows, and a navigation to another one.
  virtual std::string url() const = 0;
  virtual WindowResult navigate(std::string_view url) = 0;

  virtual WindowResult close() = 0;

  // The native window handle (an X11 window id, an HWND), for the platform code that docks the
  // window. A back end without native windows fails.
  virtual Result<std::uint64_t, std::string> native_handle() { return Err{std::string("no native window")}; }

  // Whether the user may resize the window with its frame; the size itself stays as it is.
  virtual WindowResult set_resizable(bool resizable) {
    (void)resizable;
    return {};
  }
};

// What happened to a window.
struct WindowMoved {
  PhysicalPosition position;
};
struct WindowResized {
  PhysicalSize size;
};
struct WindowFocusChanged {
  bool focused = false;
};
struct WindowCloseRequested {};

struct WindowEvent {
  std::string label;
  std::variant<WindowMoved, WindowResized, WindowFocusChanged, WindowCloseRequested> what;
};

using WindowEventHandler = std::function<void(const WindowEvent&)>;

}  // namespace drovelith::shell
