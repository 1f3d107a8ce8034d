#pragma once
// AppBar: the docking record of the sidebar. While docked the sidebar is registered with the
// window system as a bar on the left or right edge of its monitor, which keeps a strip of the
// screen for it; its width can be set, or dragged live in the resize mode, where widths are
// applied at most once per 16 ms and the newest held-back width is applied when the drag ends.
//
// All window-system calls go through the record's `AppBarBackend` (platform/appbar.hpp); the
// only time source is its clock. Widths and rectangles are physical pixels of the desktop.
//
// Limits: docking takes the window's width, kept within 280 ... 1920 and within half the
// monitor's width; set_width and the resize mode accept 280 ... half the monitor width.
//
// Thread-safety: none of its own. The program keeps the one record behind an asynchronous mutex
// (`SharedAppBar`), and every operation runs with that mutex held.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "drovelith/support/guarded.hpp"
#include "drovelith/support/result.hpp"
#include "drovelith/support/steady_clock.hpp"
#include "platform/appbar.hpp"

namespace drovelith::app {

using platform::AppBarError;
using platform::AppBarOutcome;
using platform::DockSide;
using platform::NativeWindow;

inline constexpr std::uint32_t kDefaultDockWidth = 320;
inline constexpr std::uint32_t kMinDockWidth = 280;
inline constexpr std::uint32_t kMaxDockClamp = 1920;
inline constexpr std::chrono::milliseconds kResizeThrottle{16};
// The inner edge, facing the rest of the desktop, keeps this much of its inset.
inline constexpr std::int32_t kInnerEdgeAllowance = 3;

class AppBar {
 public:
  // Undocked, right side, width 320. `clock` must outlive the record.
  AppBar(std::unique_ptr<platform::AppBarBackend> backend, const SteadyClock& clock);

  // Docks `hwnd` (side: "left", "right", or none to keep the current side) or, when docked,
  // undocks it. The new docked state, or the failure's display text; an unknown side answers
  // "Invalid dock side: '<side>'" and registers nothing. Undocking also ends the resize mode.
  Result<bool, std::string> toggle(NativeWindow hwnd, const std::optional<std::string>& side);

  // Places the docked window on `side` with `width`; stores both on success.
  AppBarOutcome apply_position(DockSide side, std::uint32_t width);
  // 280 <= width <= half the monitor width. REQUIRES nothing; fails NotRegistered when undocked.
  AppBarOutcome validate_width(std::uint32_t width);
  AppBarOutcome set_width(std::uint32_t width);
  Result<platform::MonitorGeometry, AppBarError> monitor_info();

  // Where the window system tells the pointer's place, the drag follows the pointer itself: the
  // width asked for is replaced by the pointer's distance from the fixed edge plus what it was at
  // the start (clamped to 280 ... half the monitor). A page's screen coordinates lag behind a
  // window that moves under the pointer, as the inner edge of a bar docked right does.
  AppBarOutcome begin_resize();
  // true when applied now, false when held back by the throttle.
  Result<bool, AppBarError> update_resize(std::uint32_t width);
  AppBarOutcome end_resize();

  // On an orderly exit: a docked bar gives its strip back (the window is put back where it was).
  void release_on_exit();

  bool registered() const { return registered_; }
  std::uint32_t width() const { return width_; }
  DockSide side() const { return side_; }
  bool resize_mode() const { return resize_mode_; }
  std::optional<std::uint32_t> pending_width() const { return pending_width_; }
  std::optional<NativeWindow> hwnd() const { return hwnd_; }
  std::optional<platform::WindowRect> saved_rect() const { return saved_rect_; }
  std::optional<platform::FrameInsets> frame_insets() const { return frame_insets_; }
  // Set when hiding the sidebar undocked it: showing it again docks it where it was.
  bool redock_on_show() const { return redock_on_show_; }
  void set_redock_on_show(bool again) { redock_on_show_ = again; }

 private:
  Result<bool, std::string> dock(NativeWindow hwnd, const std::optional<std::string>& side);
  Result<bool, std::string> undock(NativeWindow hwnd);

  std::unique_ptr<platform::AppBarBackend> backend_;
  const SteadyClock& clock_;
  bool registered_ = false;
  std::optional<NativeWindow> hwnd_;
  DockSide side_ = DockSide::Right;
  std::uint32_t width_ = kDefaultDockWidth;
  std::optional<platform::WindowRect> saved_rect_;
  std::optional<platform::FrameInsets> frame_insets_;
  bool resize_mode_ = false;
  std::optional<std::uint32_t> pending_width_;
  std::optional<SteadyClock::time_point> last_apply_;
  // The width less the pointer's distance from the fixed edge at the start of the drag, when the
  // pointer can be read.
  std::optional<std::int32_t> grab_;
  bool redock_on_show_ = false;
  std::optional<std::int32_t> pointer_distance();
};

// The record as the program shares it.
using SharedAppBar = std::shared_ptr<Guarded<AppBar>>;

// The record as start-up makes it, on `backend`, timed (and its mutex) on `clock`.
SharedAppBar make_shared_appbar(std::unique_ptr<platform::AppBarBackend> backend,
                                const SteadyClock& clock = system_steady_clock());

}  // namespace drovelith::app
