#include "platform/sim/appbar_sim.hpp"

namespace drovelith::platform::sim {
namespace {

std::string rect_text(const ScreenRect& r) {
  return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
         std::to_string(r.bottom);
}

}  // namespace

SimAppBarBackend::SimAppBarBackend(std::vector<MonitorGeometry> monitors) : monitors_(std::move(monitors)) {}

std::optional<AppBarError> SimAppBarBackend::enter(const std::string& operation, std::string entry) {
  if (observer_) observer_(entry);
  auto it = failures_.find(operation);
  if (it == failures_.end()) {
    log_.push_back(std::move(entry));
    return std::nullopt;
  }
  AppBarError error = std::move(it->second);
  failures_.erase(it);
  log_.push_back(std::move(entry) + " (failed)");
  return error;
}

AppBarOutcome SimAppBarBackend::register_bar(NativeWindow hwnd) {
  std::lock_guard lock(mu_);
  if (auto e = enter("register", "register " + std::to_string(hwnd))) return Err{std::move(*e)};
  windows_[hwnd].registered = true;
  return {};
}

AppBarOutcome SimAppBarBackend::unregister(NativeWindow hwnd) {
  std::lock_guard lock(mu_);
  if (auto e = enter("unregister", "unregister " + std::to_string(hwnd))) return Err{std::move(*e)};
  auto& w = windows_[hwnd];
  w.registered = false;
  w.reserved.reset();
  return {};
}

Result<ScreenRect, AppBarError> SimAppBarBackend::query_pos(NativeWindow hwnd, DockSide side, ScreenRect proposed) {
  std::lock_guard lock(mu_);
  if (auto e = enter("query_pos", "query_pos " + std::to_string(hwnd) + " " + dock_side_text(side) + " " +
                                      rect_text(proposed))) {
    return Err{std::move(*e)};
  }
  return proposed;
}

Result<ScreenRect, AppBarError> SimAppBarBackend::set_pos(NativeWindow hwnd, DockSide side, ScreenRect rect) {
  std::lock_guard lock(mu_);
  if (auto e = enter("set_pos", "set_pos " + std::to_string(hwnd) + " " + dock_side_text(side) + " " + rect_text(rect))) {
    return Err{std::move(*e)};
  }
  const ScreenRect granted = grant_.value_or(rect);
  grant_.reset();
  windows_[hwnd].reserved = granted;
  return granted;
}

AppBarOutcome SimAppBarBackend::move_topmost(NativeWindow hwnd, ScreenRect rect) {
  std::lock_guard lock(mu_);
  if (auto e = enter("move_topmost", "move_topmost " + std::to_string(hwnd) + " " + rect_text(rect))) {
    return Err{std::move(*e)};
  }
  auto& w = windows_[hwnd];
  w.rect = {rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top};
  w.topmost = true;
  return {};
}

Result<MonitorGeometry, AppBarError> SimAppBarBackend::monitor_info(NativeWindow hwnd) {
  std::lock_guard lock(mu_);
  if (auto e = enter("monitor_info", "monitor_info " + std::to_string(hwnd))) return Err{std::move(*e)};
  if (monitors_.empty()) return Err{AppBarError{AppBarError::MonitorInfo{"no monitor"}}};
  // The monitor holding the window's centre; else the first, as "nearest" would pick on one row.
  auto it = windows_.find(hwnd);
  if (it != windows_.end()) {
    const WindowRect& r = it->second.rect;
    const std::int32_t cx = r.x + r.width / 2, cy = r.y + r.height / 2;
    for (const auto& m : monitors_) {
      if (cx >= m.rect.left && cx < m.rect.right && cy >= m.rect.top && cy < m.rect.bottom) return m;
    }
  }
  return monitors_.front();
}

AppBarOutcome SimAppBarBackend::set_rounded_corners(NativeWindow hwnd, bool on) {
  std::lock_guard lock(mu_);
  if (auto e = enter("set_rounded_corners",
                     "set_rounded_corners " + std::to_string(hwnd) + (on ? " true" : " false"))) {
    return Err{std::move(*e)};
  }
  windows_[hwnd].rounded = on;
  return {};
}

AppBarOutcome SimAppBarBackend::strip_thick_frame(NativeWindow hwnd, bool strip) {
  std::lock_guard lock(mu_);
  if (auto e = enter("strip_thick_frame",
                     "strip_thick_frame " + std::to_string(hwnd) + (strip ? " true" : " false"))) {
    return Err{std::move(*e)};
  }
  windows_[hwnd].thick_frame = !strip;
  return {};
}

Result<WindowRect, AppBarError> SimAppBarBackend::window_rect(NativeWindow hwnd) {
  std::lock_guard lock(mu_);
  if (auto e = enter("window_rect", "window_rect " + std::to_string(hwnd))) return Err{std::move(*e)};
  auto it = windows_.find(hwnd);
  if (it == windows_.end()) return Err{AppBarError{AppBarError::WindowsApi{"GetWindowRect: invalid window handle"}}};
  return it->second.rect;
}

AppBarOutcome SimAppBarBackend::move_not_topmost(NativeWindow hwnd, std::int32_t x, std::int32_t y,
                                                 std::int32_t width, std::int32_t height) {
  std::lock_guard lock(mu_);
  if (auto e = enter("move_not_topmost", "move_not_topmost " + std::to_string(hwnd) + " " + std::to_string(x) + "," +
                                             std::to_string(y) + "," + std::to_string(width) + "x" +
                                             std::to_string(height))) {
    return Err{std::move(*e)};
  }
  auto& w = windows_[hwnd];
  w.rect = {x, y, width, height};
  w.topmost = false;
  return {};
}

FrameInsets SimAppBarBackend::frame_insets(NativeWindow hwnd) {
  std::lock_guard lock(mu_);
  if (enter("frame_insets", "frame_insets " + std::to_string(hwnd))) return {};
  auto it = windows_.find(hwnd);
  return it == windows_.end() ? FrameInsets{} : it->second.insets;
}

ScreenRect SimAppBarBackend::frame_thickness(NativeWindow hwnd) {
  std::lock_guard lock(mu_);
  (void)enter("frame_thickness", "frame_thickness " + std::to_string(hwnd));
  return {};
}

void SimAppBarBackend::set_monitors(std::vector<MonitorGeometry> monitors) {
  std::lock_guard lock(mu_);
  monitors_ = std::move(monitors);
}

void SimAppBarBackend::set_window(NativeWindow hwnd, WindowRect rect) {
  std::lock_guard lock(mu_);
  windows_[hwnd].rect = rect;
}

void SimAppBarBackend::forget_window(NativeWindow hwnd) {
  std::lock_guard lock(mu_);
  windows_.erase(hwnd);
}

void SimAppBarBackend::set_frame_insets(NativeWindow hwnd, FrameInsets insets) {
  std::lock_guard lock(mu_);
  windows_[hwnd].insets = insets;
}

void SimAppBarBackend::fail_next(std::string operation, AppBarError error) {
  std::lock_guard lock(mu_);
  failures_.insert_or_assign(std::move(operation), std::move(error));
}

void SimAppBarBackend::grant_next(ScreenRect grant) {
  std::lock_guard lock(mu_);
  grant_ = grant;
}

void SimAppBarBackend::set_observer(std::function<void(const std::string&)> observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
}

std::vector<std::string> SimAppBarBackend::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

void SimAppBarBackend::clear_log() {
  std::lock_guard lock(mu_);
  log_.clear();
}

std::optional<WindowRect> SimAppBarBackend::window(NativeWindow hwnd) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(hwnd);
  if (it == windows_.end()) return std::nullopt;
  return it->second.rect;
}

std::optional<ScreenRect> SimAppBarBackend::reserved(NativeWindow hwnd) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(hwnd);
  return it == windows_.end() ? std::nullopt : it->second.reserved;
}

#define DROVELITH_SIM_FLAG(name)                          \
  bool SimAppBarBackend::name(NativeWindow hwnd) const {  \
    std::lock_guard lock(mu_);                            \
    auto it = windows_.find(hwnd);                        \
    return it != windows_.end() && it->second.name;       \
  }
DROVELITH_SIM_FLAG(registered)
DROVELITH_SIM_FLAG(topmost)
DROVELITH_SIM_FLAG(thick_frame)
DROVELITH_SIM_FLAG(rounded)
#undef DROVELITH_SIM_FLAG

}  // namespace drovelith::platform::sim
