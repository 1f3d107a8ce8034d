#pragma once
// SimAppBarBackend: docking on a scripted desktop, for tests. Windows are rectangles keyed by
// handle, on monitors the test sets; every call is logged ("register 7", "set_pos 7 right
// 1600,0,1920,1080", ...), reserved strips are kept per window, and any operation can be made to
// fail once. query_pos and set_pos grant the rectangle unless a test scripts a different grant.
//
// Thread-safety: every member may be called from any thread.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/appbar.hpp"

namespace drovelith::platform::sim {

class SimAppBarBackend final : public AppBarBackend {
 public:
  explicit SimAppBarBackend(std::vector<MonitorGeometry> monitors = {{{0, 0, 1920, 1080}, 1920, 1080}});

  AppBarOutcome register_bar(NativeWindow hwnd) override;
  AppBarOutcome unregister(NativeWindow hwnd) override;
  Result<ScreenRect, AppBarError> query_pos(NativeWindow hwnd, DockSide side, ScreenRect proposed) override;
  Result<ScreenRect, AppBarError> set_pos(NativeWindow hwnd, DockSide side, ScreenRect rect) override;
  AppBarOutcome move_topmost(NativeWindow hwnd, ScreenRect rect) override;
  Result<MonitorGeometry, AppBarError> monitor_info(NativeWindow hwnd) override;
  AppBarOutcome set_rounded_corners(NativeWindow hwnd, bool on) override;
  AppBarOutcome strip_thick_frame(NativeWindow hwnd, bool strip) override;
  Result<WindowRect, AppBarError> window_rect(NativeWindow hwnd) override;
  AppBarOutcome move_not_topmost(NativeWindow hwnd, std::int32_t x, std::int32_t y, std::int32_t width,
                                 std::int32_t height) override;
  FrameInsets frame_insets(NativeWindow hwnd) override;
  ScreenRect frame_thickness(NativeWindow hwnd) override;

  // ---- the test's side
  void set_monitors(std::vector<MonitorGeometry> monitors);
  // Places window `hwnd` (it exists from then on).
  void set_window(NativeWindow hwnd, WindowRect rect);
  // Rectangles outside every window: window_rect fails.
  void forget_window(NativeWindow hwnd);
  void set_frame_insets(NativeWindow hwnd, FrameInsets insets);
  // The next call of `operation` (its log name, e.g. "move_topmost") fails with `error`.
  void fail_next(std::string operation, AppBarError error);
  // The system grants `grant` instead of the rectangle asked for, at the next set_pos.
  void grant_next(ScreenRect grant);

  // `observer` sees each log entry as the call comes in (on the caller's thread, the lock held:
  // it must not call back into the back end).
  void set_observer(std::function<void(const std::string&)> observer);

  std::vector<std::string> log() const;
  void clear_log();
  std::optional<WindowRect> window(NativeWindow hwnd) const;
  // The strip reserved for `hwnd`, if any.
  std::optional<ScreenRect> reserved(NativeWindow hwnd) const;
  bool registered(NativeWindow hwnd) const;
  bool topmost(NativeWindow hwnd) const;
  bool thick_frame(NativeWindow hwnd) const;
  bool rounded(NativeWindow hwnd) const;

 private:
  struct Win {
    WindowRect rect;
    FrameInsets insets;
    bool registered = false;
    bool topmost = false;
    bool thick_frame = true;
    bool rounded = true;
    std::optional<ScreenRect> reserved;
  };
  // Logs `entry`; the scripted failure of `operation`, if any.
  std::optional<AppBarError> enter(const std::string& operation, std::string entry);

  mutable std::mutex mu_;
  std::vector<MonitorGeometry> monitors_;                    // guarded by mu_
  std::map<NativeWindow, Win> windows_;                      // guarded by mu_
  std::map<std::string, AppBarError> failures_;              // guarded by mu_
  std::optional<ScreenRect> grant_;                          // guarded by mu_
  std::vector<std::string> log_;                             // guarded by mu_
  std::function<void(const std::string&)> observer_;         // guarded by mu_
};

}  // namespace drovelith::platform::sim
