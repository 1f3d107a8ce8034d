#pragma once
// The window-system side of docking the sidebar to a screen edge, so that the desktop keeps a
// strip of the screen for it and maximised windows of other programs stop at the strip.
//
// `AppBarBackend` is the set of twelve operations the docking record (app/desktop/appbar.hpp)
// calls. Implementations: the shell's application desktop toolbar on Windows (SHAppBarMessage,
// window styles, DWM attributes), an EWMH dock on X11 (dock type, sticky, struts, so the window
// manager shrinks its work area), and a recording simulation for tests (platform/sim/).
//
// Coordinates are physical pixels of the whole desktop. Every operation takes the native window
// handle first: an HWND on Windows, an X11 window id on Linux.
//
// Thread-safety: an implementation may be called from any thread, one call at a time (the record
// calls it with its mutex held).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "drovelith/support/result.hpp"

namespace drovelith::platform {

using NativeWindow = std::uint64_t;

// The side the sidebar docks to. The Windows edge code is the value times two.
enum class DockSide : std::uint8_t { Left = 0, Right = 1 };

// "left" or "right".
const char* dock_side_text(DockSide side);

struct ScreenRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  bool operator==(const ScreenRect&) const = default;
};

struct WindowRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const WindowRect&) const = default;
};

// How far the window rectangle reaches beyond the visible frame on each side (invisible resize
// borders and shadows).
struct FrameInsets {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  bool operator==(const FrameInsets&) const = default;
};

// The whole monitor (not its work area).
struct MonitorGeometry {
  ScreenRect rect;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const MonitorGeometry&) const = default;
};

// A failure of docking, with its display text.
struct AppBarError {
  struct NotRegistered {};
  struct WindowsApi { std::string text; };
  struct RegistrationFailed { std::string text; };
  struct MonitorInfo { std::string text; };
  struct WindowMove { std::string text; };
  struct InvalidWidth { std::uint32_t width = 0, min = 0, max = 0; };
  struct NotInResizeMode {};
  struct AlreadyInResizeMode {};

  std::variant<NotRegistered, WindowsApi, RegistrationFailed, MonitorInfo, WindowMove, InvalidWidth,
               NotInResizeMode, AlreadyInResizeMode>
      what;

  // "AppBar is not registered", "Windows API error: " + text, "AppBar registration failed: " +
  // text, "Monitor info failed: " + text, "Window move failed: " + text, "Invalid width W: must be
  // between MIN and MAX", "AppBar is not in resize mode", "AppBar is already in resize mode".
  std::string display_text() const;
};

using AppBarOutcome = Result<void, AppBarError>;

class AppBarBackend {
 public:
  virtual ~AppBarBackend() = default;

  // Makes the window a docked bar (no space is reserved until set_pos).
  virtual AppBarOutcome register_bar(NativeWindow hwnd) = 0;
  // Gives the reserved strip back and makes it an ordinary window again.
  virtual AppBarOutcome unregister(NativeWindow hwnd) = 0;
  // The rectangle the system allows for `proposed` on `side`.
  virtual Result<ScreenRect, AppBarError> query_pos(NativeWindow hwnd, DockSide side, ScreenRect proposed) = 0;
  // Reserves `rect` on `side`; the rectangle the system grants.
  virtual Result<ScreenRect, AppBarError> set_pos(NativeWindow hwnd, DockSide side, ScreenRect rect) = 0;
  // Moves the window to `rect` and keeps it above other windows.
  virtual AppBarOutcome move_topmost(NativeWindow hwnd, ScreenRect rect) = 0;
  // The monitor the window is on (the nearest one).
  virtual Result<MonitorGeometry, AppBarError> monitor_info(NativeWindow hwnd) = 0;
  virtual AppBarOutcome set_rounded_corners(NativeWindow hwnd, bool on) = 0;
  // true: removes the resizable frame, remembering the old style; false: puts that style back.
  virtual AppBarOutcome strip_thick_frame(NativeWindow hwnd, bool strip) = 0;
  virtual Result<WindowRect, AppBarError> window_rect(NativeWindow hwnd) = 0;
  // Moves the window there and drops it from the top-most band.
  virtual AppBarOutcome move_not_topmost(NativeWindow hwnd, std::int32_t x, std::int32_t y, std::int32_t width,
                                         std::int32_t height) = 0;
  // Never fails: all zeros when they cannot be measured.
  virtual FrameInsets frame_insets(NativeWindow hwnd) = 0;
  // The frame thickness of the window's styles; never fails.
  virtual ScreenRect frame_thickness(NativeWindow hwnd) = 0;
  // The pointer's horizontal place on the desktop (physical pixels), where the window system can
  // tell it at any moment; none elsewhere.
  virtual std::optional<std::int32_t> pointer_x() { return std::nullopt; }
};

// What a diagnostic report shows of a window: its rectangle, its client area's size, the frame
// bounds the compositor draws, and its style words (zero where the platform has none).
struct WindowFrame {
  ScreenRect window;
  ScreenRect client;
  ScreenRect frame_bounds;
  std::uint32_t style = 0;
  std::uint32_t ex_style = 0;
};

// Reads `hwnd`'s frame; a read that fails leaves its part zero.
WindowFrame read_window_frame(NativeWindow hwnd);

// The back end of this platform: the Windows toolbar, or the EWMH dock on the default X display
// (the display is opened on first use; without one every operation fails or answers zeros).
std::unique_ptr<AppBarBackend> make_system_appbar_backend();

}  // namespace drovelith::platform
