/*
 * Docks a window as a bar on a screen edge, resizes it there and puts it back. toggle picks dock
 * or undock by registered_, and docked placement goes through apply_position, which settles a
 * strip with the backend and then moves the window. A drag runs begin_resize, update_resize as
 * often as needed, then end_resize; an accepted width is either applied through set_width or held
 * in pending_width_. registered_ and hwnd_ are set and cleared together, so a check of registered_
 * is enough before reading *hwnd_.
 */
#include "app/desktop/appbar.hpp"

#include <algorithm>

namespace drovelith::app {
namespace {

using platform::FrameInsets;
using platform::ScreenRect;

// The strip of `width` on `side` of `r`, top to bottom.
ScreenRect strip_of(const ScreenRect& r, DockSide side, std::uint32_t width) {
  // With r spanning 0 to 1920 and a width of 320, the right strip runs from 1600 to 1920 and the
  // left one from 0 to 320.
  const auto w = static_cast<std::int32_t>(width);
  if (side == DockSide::Right) return {r.right - w, r.top, r.right, r.bottom};
  return {r.left, r.top, r.left + w, r.bottom};
}

// The window rectangle that shows the visible frame exactly on `granted`: the outer edges and
// top and bottom take the whole inset, the inner edge keeps a little of it.
ScreenRect corrected(const ScreenRect& s, DockSide side, const FrameInsets& in) {
  if (side == DockSide::Left) {
    // Insets of 7 all round turn a left strip of 0 to 320 into -7 to 324: the outer edge moves by
    // 7, the inner one by 7 - 3 = 4.
    return {s.left - in.left, s.top - in.top, s.right + std::max(in.right - kInnerEdgeAllowance, 0), s.bottom + in.bottom};
  }
  return {s.left - std::max(in.left - kInnerEdgeAllowance, 0), s.top - in.top, s.right + in.right, s.bottom + in.bottom};
}

// Gives 0 for a monitor without a positive width, since a negative one would become huge in the
// unsigned cast.
std::uint32_t half_width(const platform::MonitorGeometry& m) {
  return m.width > 0 ? static_cast<std::uint32_t>(m.width) / 2 : 0;
}

}  // namespace

AppBar::AppBar(std::unique_ptr<platform::AppBarBackend> backend, const SteadyClock& clock)
    : backend_(std::move(backend)), clock_(clock) {}

Result<bool, std::string> AppBar::toggle(NativeWindow hwnd, const std::optional<std::string>& side) {
  return registered_ ? undock(hwnd) : dock(hwnd, side);
}

Result<bool, std::string> AppBar::undock(NativeWindow hwnd) {
  const NativeWindow stored = *hwnd_;  // a registered record always has its handle
  (void)backend_->set_rounded_corners(stored, true);
  (void)backend_->strip_thick_frame(stored, false);
  // A failure returns before the record is cleared, so the bar still counts as docked and the next
  // toggle tries to undock again.
  if (auto removed = backend_->unregister(stored); !removed) return Err{removed.error().display_text()};
  hwnd_.reset();
  registered_ = false;
  frame_insets_.reset();
  // A drag cut short (by a hide, say) must not outlive the dock: the next dock could not resize.
  resize_mode_ = false;
  pending_width_.reset();
  last_apply_.reset();
  if (saved_rect_) {
    (void)backend_->move_not_topmost(hwnd, saved_rect_->x, saved_rect_->y, saved_rect_->width, saved_rect_->height);
  }
  return false;
}

Result<bool, std::string> AppBar::dock(NativeWindow hwnd, const std::optional<std::string>& side) {
  // Half the monitor is the most the width rule accepts later; docking keeps to it too, so the
  // first strip is never wider than any width the user could set.
  std::uint32_t most = kMaxDockClamp;
  // A monitor 1920 wide gives 960; one 500 wide has a half of 250, which is raised to 280.
  if (auto monitor = backend_->monitor_info(hwnd)) most = std::clamp(half_width(*monitor), kMinDockWidth, kMaxDockClamp);
  if (auto rect = backend_->window_rect(hwnd)) {
    saved_rect_ = *rect;
    if (rect->width > 0) width_ = std::clamp(static_cast<std::uint32_t>(rect->width), kMinDockWidth, most);
  }
  width_ = std::min(width_, most);
  if (side) {
    if (*side == "left") {
      side_ = DockSide::Left;
    } else if (*side == "right") {
      side_ = DockSide::Right;
    } else {
      return Err{"Invalid dock side: '" + *side + "'"};
    }
  }
  // Read before strip_thick_frame below changes the frame; apply_position uses these insets for
  // each placement until the window is undocked.
  frame_insets_ = backend_->frame_insets(hwnd);
  if (auto added = backend_->register_bar(hwnd); !added) return Err{added.error().display_text()};
  (void)backend_->set_rounded_corners(hwnd, false);
  (void)backend_->strip_thick_frame(hwnd, true);
  // Both are set before placing, because apply_position refuses an unregistered record and takes
  // its window from hwnd_.
  hwnd_ = hwnd;
  registered_ = true;
  if (auto placed = apply_position(side_, width_); !placed) return Err{placed.error().display_text()};
  return true;
}

AppBarOutcome AppBar::apply_position(DockSide side, std::uint32_t width) {
  if (!registered_) return Err{AppBarError{AppBarError::NotRegistered{}}};
  const NativeWindow handle = *hwnd_;
  auto monitor = backend_->monitor_info(handle);
  if (!monitor) return Err{std::move(monitor).error()};
  auto allowed = backend_->query_pos(handle, side, strip_of(monitor->rect, side, width));
  if (!allowed) return Err{std::move(allowed).error()};
  // The allowed rectangle may differ from the one asked for, so the strip is cut again from its
  // docked edge: an allowed right edge of 1880 and a width of 320 give 1560 to 1880.
  auto granted = backend_->set_pos(handle, side, strip_of(*allowed, side, width));
  if (!granted) return Err{std::move(granted).error()};
  ScreenRect final_rect = *granted;
  if (frame_insets_ && *frame_insets_ != FrameInsets{}) final_rect = corrected(*granted, side, *frame_insets_);
  if (auto moved = backend_->move_topmost(handle, final_rect); !moved) return moved;
  // Stored only once the window has moved, so a failed call leaves both as they were.
  side_ = side;
  width_ = width;
  return {};
}

Result<platform::MonitorGeometry, AppBarError> AppBar::monitor_info() {
  if (!registered_) return Err{AppBarError{AppBarError::NotRegistered{}}};
  return backend_->monitor_info(*hwnd_);
}

AppBarOutcome AppBar::validate_width(std::uint32_t width) {
  auto monitor = monitor_info();
  if (!monitor) return Err{std::move(monitor).error()};
  const std::uint32_t most = half_width(*monitor);
  // On a monitor 1920 wide, 280 and 960 pass while 279 and 961 are refused.
  if (width < kMinDockWidth || width > most) {
    return Err{AppBarError{AppBarError::InvalidWidth{width, kMinDockWidth, most}}};
  }
  return {};
}

AppBarOutcome AppBar::set_width(std::uint32_t width) {
  if (!registered_) return Err{AppBarError{AppBarError::NotRegistered{}}};
  if (auto valid = validate_width(width); !valid) return valid;
  return apply_position(side_, width);
}

AppBarOutcome AppBar::begin_resize() {
  if (!registered_) return Err{AppBarError{AppBarError::NotRegistered{}}};
  if (resize_mode_) return Err{AppBarError{AppBarError::AlreadyInResizeMode{}}};
  resize_mode_ = true;
  last_apply_.reset();
  pending_width_.reset();
  grab_.reset();
  // Docked right at width 320 on a monitor ending at 1920, a pointer at 1605 is 315 from the edge,
  // so grab_ is 5. Moving it to 1505 makes the distance 415 and the width 420, so the edge doesn't
  // jump to the pointer.
  if (auto distance = pointer_distance()) grab_ = static_cast<std::int32_t>(width_) - *distance;
  return {};
}

std::optional<std::int32_t> AppBar::pointer_distance() {
  const auto x = backend_->pointer_x();
  if (!x || !hwnd_) return std::nullopt;
  auto monitor = backend_->monitor_info(*hwnd_);
  if (!monitor) return std::nullopt;
  return side_ == DockSide::Right ? monitor->rect.right - *x : *x - monitor->rect.left;
}

Result<bool, AppBarError> AppBar::update_resize(std::uint32_t width) {
  if (!resize_mode_) return Err{AppBarError{AppBarError::NotInResizeMode{}}};
  // Without a grab, a readable pointer or a monitor, the width passed in stands.
  if (auto distance = grab_ ? pointer_distance() : std::nullopt) {
    if (auto monitor = monitor_info()) {
      // The upper bound is kept at 280 or more because std::clamp requires its bounds in order.
      const std::int32_t most = std::max<std::int32_t>(monitor->width / 2, static_cast<std::int32_t>(kMinDockWidth));
      width = static_cast<std::uint32_t>(std::clamp(*distance + *grab_, static_cast<std::int32_t>(kMinDockWidth), most));
    }
  }
  // Checked ahead of the throttle, so a width that is out of range is reported at once and never
  // held back.
  if (auto valid = validate_width(width); !valid) return Err{std::move(valid).error()};
  const SteadyClock::time_point now = clock_.now();
  if (last_apply_) {
    // Cut to whole milliseconds: 15.9 ms counts as 15 and is held back, 16 ms is applied.
    const auto elapsed = now > *last_apply_ ? std::chrono::duration_cast<std::chrono::milliseconds>(now - *last_apply_)
                                            : std::chrono::milliseconds::zero();
    if (elapsed < kResizeThrottle) {
      pending_width_ = width;
      return false;
    }
  }
  if (auto applied = set_width(width); !applied) return Err{std::move(applied).error()};
  last_apply_ = now;
  pending_width_.reset();
  return true;
}

AppBarOutcome AppBar::end_resize() {
  if (!resize_mode_) return Err{AppBarError{AppBarError::NotInResizeMode{}}};
  // Goes straight to set_width, past the throttle, so the drag ends on the held-back width however
  // recent the last change was.
  if (auto held = std::exchange(pending_width_, std::nullopt)) {
    if (auto applied = set_width(*held); !applied) return applied;
  }
  resize_mode_ = false;
  last_apply_.reset();
  return {};
}

void AppBar::release_on_exit() {
  // The handle is passed by value, so undock can reset hwnd_ and still use its argument to move
  // the window.
  if (registered_) (void)undock(*hwnd_);
}

SharedAppBar make_shared_appbar(std::unique_ptr<platform::AppBarBackend> backend, const SteadyClock& clock) {
  // The first clock times the mutex; the backend and the second clock go to the AppBar
  // constructor.
  return std::make_shared<Guarded<AppBar>>(clock, std::move(backend), clock);
}

}  // namespace drovelith::app
