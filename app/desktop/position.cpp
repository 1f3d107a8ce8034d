/*
 * Works out where the floating ball's window goes and keeps that place in the ball's store.
 * `ball_frame` gathers the window, its monitor and the sizes for that monitor's scale; the pure
 * functions turn these into a place, and the commands apply or store it. A place is the window's
 * top-left corner, while the ball sits inside behind a margin, so the formulas allow for the
 * margin to line up the ball itself. A snapped ball is stored tucked in, and the restore pulls it
 * out again.
 */
#include "app/desktop/position.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "app/desktop/window_state.hpp"

namespace drovelith::app {
namespace {

// Compared with a strict less-than, so a distance of 50 snaps and 51 does not. A window already
// past the edge has a negative distance and snaps too.
constexpr std::int64_t kSnapDistance = 51;
// Stands for an edge that is out of reach; being the largest value, it loses to any near edge.
constexpr std::int64_t kNoDistance = std::numeric_limits<std::int64_t>::max();

Place place_of(std::int64_t x, std::int64_t y) { return {clamp_to_i32(x), clamp_to_i32(y)}; }

// The ball window with its monitor and sizes: the start of every operation.
struct BallFrame {
  std::shared_ptr<shell::Window> window;
  MonitorArea area;
  BallMetrics metrics;
};

Result<BallFrame, std::string> ball_frame(shell::AppHandle& app) {
  auto window = app.get_window(kBallLabel);
  if (!window) return Err{std::string("FloatingBall window not found")};
  auto monitor = window->current_monitor();
  if (!monitor) return Err{"Failed to get monitor: " + monitor.error()};
  if (!*monitor) return Err{std::string("No monitor found")};
  return BallFrame{std::move(window), monitor_area(**monitor), ball_metrics((*monitor)->scale_factor)};
}

Result<std::shared_ptr<shell::KeyValueStore>, std::string> open_ball_store(shell::AppHandle& app) {
  const auto& stores = app.plugins().store;
  if (!stores) return Err{std::string("Failed to open store: no store facility")};
  auto store = stores->open(kBallStoreFile);
  if (!store) return Err{"Failed to open store: " + store.error()};
  return std::move(*store);
}

Result<void, std::string> save_ball_store(shell::KeyValueStore& store) {
  if (auto saved = store.save(); !saved) return Err{"Failed to save store: " + saved.error()};
  return {};
}

json::Value snap_result(Place place, bool snapped, DockEdge edge, std::int32_t peek) {
  return json::Value{{"x", place.x}, {"y", place.y}, {"snapped", snapped}, {"edge", dock_edge_text(edge)}, {"peek", peek}};
}

json::Value position_json(Place place) { return json::Value{{"x", place.x}, {"y", place.y}}; }

std::optional<std::int32_t> i32_of(const json::Value& v) {
  // Unsigned values are checked against the 32-bit maximum before the cast, which would otherwise
  // turn 4294967295 into -1.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(u);
  }
  if (!v.is_number_integer()) return std::nullopt;
  const auto i = v.get<std::int64_t>();
  if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(i);
}

// expand_dock and retract_dock: the same steps with another place and failure text.
CommandResult move_along_edge(DockEdge edge, shell::AppHandle& app, bool tuck) {
  auto frame = ball_frame(app);
  if (!frame) return Err{std::move(frame).error()};
  auto from = frame->window->outer_position();
  if (!from) return Err{"Failed to get position: " + from.error()};
  if (edge == DockEdge::None) return json::Value(nullptr);
  const Place to = tuck ? tucked_place(edge, *from, frame->area, frame->metrics)
                        : pulled_out_place(edge, *from, frame->area, frame->metrics);
  if (auto moved = frame->window->set_position(to); !moved) {
    return Err{std::string(tuck ? "Failed to retract: " : "Failed to expand: ") + moved.error()};
  }
  return json::Value(nullptr);
}

}  // namespace

std::int32_t round_to_i32(double value) {
  if (std::isnan(value)) return 0;
  const double r = std::round(value);  // half away from zero
  // The limits are tested before the cast, because casting a double outside the 32-bit range is
  // undefined. Infinities end up at the limits as well.
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

std::int32_t clamp_to_i32(std::int64_t value) {
  if (value < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(value);
}

// At scale 1 the window is 70, the ball 48, the margin (70 - 48) / 2 = 11 and the peek 48 / 4 =
// 12. At 1.5 they are 105, 72, 16 and 18, the margin's 16.5 losing its half to integer division.
BallMetrics ball_metrics(double scale) {
  BallMetrics m;
  m.window = round_to_i32(70.0 * scale);
  m.ball = round_to_i32(48.0 * scale);
  m.margin = clamp_to_i32((std::int64_t{m.window} - m.ball) / 2);
  m.peek = m.ball / 4;
  return m;
}

MonitorArea monitor_area(const shell::Monitor& monitor) {
  return {monitor.position.x, monitor.position.y, monitor.size.width, monitor.size.height, monitor.adjoined};
}

Place default_place(const MonitorArea& a, const BallMetrics& m) {
  // Reaches from the window's corner to the ball's far side, 59 at scale 1. A 1920 by 1080 monitor
  // at the origin then gives (1841, 921), with the ball ending 20 short of the right edge and 100
  // short of the bottom.
  const std::int64_t reach = std::int64_t{m.margin} + m.ball;
  return place_of(a.left + a.width - reach - 20, a.top + a.height - reach - 100);
}

Place tucked_place(DockEdge edge, Place from, const MonitorArea& a, const BallMetrics& m) {
  // Moves the window out until only the peek shows. At scale 1 this is 12 - 48 - 11 = -47, so at a
  // left edge of 0 the ball spans -36 to 12. At a right edge of 1920 the window goes to 1897 and
  // the ball starts at 1908, again with 12 showing.
  const std::int64_t in = std::int64_t{m.peek} - m.ball - m.margin;
  switch (edge) {
    case DockEdge::Left: return place_of(a.left + in, from.y);
    case DockEdge::Right: return place_of(a.left + a.width - m.margin - m.peek, from.y);
    case DockEdge::Top: return place_of(from.x, a.top + in);
    case DockEdge::None: break;
  }
  return from;
}

Place pulled_out_place(DockEdge edge, Place from, const MonitorArea& a, const BallMetrics& m) {
  // The whole ball shows and touches the edge, with only the margin beyond it: at scale 1, a left
  // edge of 0 gives -11 and a right edge of 1920 gives 1861. The coordinate along the edge is
  // kept.
  switch (edge) {
    case DockEdge::Left: return place_of(a.left - m.margin, from.y);
    case DockEdge::Right: return place_of(a.left + a.width - m.margin - m.ball, from.y);
    case DockEdge::Top: return place_of(from.x, a.top - m.margin);
    case DockEdge::None: break;
  }
  return from;
}

SnapDecision decide_snap(Place from, const MonitorArea& a, const BallMetrics& m) {
  // An edge another monitor adjoins is never near.
  const std::int64_t dl = a.adjoined.left ? kNoDistance : std::int64_t{from.x} - a.left;
  const std::int64_t dt = a.adjoined.top ? kNoDistance : std::int64_t{from.y} - a.top;
  const std::int64_t dr = a.adjoined.right ? kNoDistance : a.left + a.width - from.x - m.window;
  if (dl >= kSnapDistance && dt >= kSnapDistance && dr >= kSnapDistance) return {DockEdge::None, from};
  const std::int64_t left = dl < kSnapDistance ? dl : kNoDistance;
  // Left is the starting choice even when it is not near; its distance is then the largest value.
  // As at least one edge is near at this point, right or top then replaces it.
  DockEdge side = DockEdge::Left;
  std::int64_t side_distance = left;
  if (dr < kSnapDistance && dr < left) {
    side = DockEdge::Right;
    side_distance = dr;
  }
  // Strict comparisons settle ties: left wins over right and a side over the top, so (40, 40) on a
  // wide monitor at the origin snaps left.
  const DockEdge edge = dt < kSnapDistance && dt < side_distance ? DockEdge::Top : side;
  return {edge, tucked_place(edge, from, a, m)};
}

bool restorable(Place saved, const MonitorArea& a, const BallMetrics& m) {
  // The lowest offset allowed, 12 - 11 - 96 = -95 at scale 1, lies below a tucked ball's -47, so
  // tucked places pass.
  const std::int64_t lo = std::int64_t{m.peek} - m.margin - 2 * std::int64_t{m.ball};
  const std::int64_t x = std::int64_t{saved.x} - a.left;
  const std::int64_t y = std::int64_t{saved.y} - a.top;
  return lo <= x && x <= a.width && lo <= y && y <= a.height;
}

Place restore_place(DockEdge edge, std::optional<Place> saved, const MonitorArea& a, const BallMetrics& m) {
  if (!saved || !restorable(*saved, a, m)) return default_place(a, m);
  // At scale 1 and a left edge of 0, a stored tucked x of -47 comes back as -11; without an edge
  // the saved place is returned as it is.
  return pulled_out_place(edge, *saved, a, m);
}

std::optional<Place> position_from_json(const json::Value& value) {
  std::optional<std::int32_t> x, y;
  if (value.is_object()) {
    auto ix = value.find("x");
    auto iy = value.find("y");
    if (ix == value.end() || iy == value.end()) return std::nullopt;
    x = i32_of(*ix);
    y = i32_of(*iy);
  } else if (value.is_array() && value.size() == 2) {
    x = i32_of(value[0]);
    y = i32_of(value[1]);
  }
  // Any other shape leaves both empty and fails here, as does a coordinate that is no 32-bit
  // integer.
  if (!x || !y) return std::nullopt;
  return Place{*x, *y};
}

// ---- placement commands

CommandResult get_default_position(std::int32_t, std::int32_t, shell::AppHandle& app) {
  auto frame = ball_frame(app);
  if (!frame) return Err{std::move(frame).error()};
  return snap_result(default_place(frame->area, frame->metrics), false, DockEdge::None, 0);
}

CommandResult snap_and_save_position(std::int32_t x, std::int32_t y, std::int32_t, std::int32_t,
                                     shell::AppHandle& app) {
  auto frame = ball_frame(app);
  if (!frame) return Err{std::move(frame).error()};
  const SnapDecision snap = decide_snap({x, y}, frame->area, frame->metrics);
  const bool snapped = snap.edge != DockEdge::None;
  // The move comes before the store is opened, so a refused move stores nothing, while a failed
  // save leaves the window already moved. Without a snap the window stays put and the given place
  // is stored.
  if (snapped) {
    if (auto moved = frame->window->set_position(snap.place); !moved) return Err{"Failed to set position: " + moved.error()};
  }
  auto store = open_ball_store(app);
  if (!store) return Err{std::move(store).error()};
  (*store)->set("position", position_json(snap.place));
  (*store)->set("dock_edge", std::string(dock_edge_text(snap.edge)));
  if (auto saved = save_ball_store(**store); !saved) return Err{std::move(saved).error()};
  return snap_result(snap.place, snapped, snap.edge, snapped ? frame->metrics.peek : 0);
}

CommandResult expand_dock(DockEdge edge, shell::AppHandle& app) { return move_along_edge(edge, app, false); }

CommandResult retract_dock(DockEdge edge, shell::AppHandle& app) { return move_along_edge(edge, app, true); }

void restore_floatingball_position(shell::AppHandle& app) {
  auto store = open_ball_store(app);
  if (!store) return;
  auto frame = ball_frame(app);
  if (!frame) return;
  const DockEdge edge = stored_dock_edge((*store)->get("dock_edge"));
  std::optional<Place> saved;
  if (auto stored = (*store)->get("position")) saved = position_from_json(*stored);
  MonitorArea area = frame->area;
  BallMetrics metrics = frame->metrics;
  if (saved) {
    // Find the monitor the saved place belongs to: put the window there with the whole ball on
    // the screen (a tucked ball's centre lies beyond its edge) and ask. No monitor there keeps the
    // one the window started on.
    const std::int64_t inward = std::int64_t{metrics.ball} - metrics.peek;
    Place probe = *saved;
    // At scale 1 the shift is 48 - 12 = 36, which takes a tucked -47 to -11 on the left and a
    // tucked 1897 to 1861 on the right.
    if (edge == DockEdge::Left) probe.x = clamp_to_i32(probe.x + inward);
    if (edge == DockEdge::Right) probe.x = clamp_to_i32(probe.x - inward);
    if (edge == DockEdge::Top) probe.y = clamp_to_i32(probe.y + inward);
    if (!frame->window->set_position(probe)) return;
    if (auto there = frame->window->current_monitor(); there && *there) {
      const MonitorArea saved_area = monitor_area(**there);
      const BallMetrics saved_metrics = ball_metrics((*there)->scale_factor);
      // The monitor found counts only if the saved place also fits by its own area and scale;
      // otherwise the starting monitor's values stay and may lead to the default place.
      if (restorable(*saved, saved_area, saved_metrics)) {
        area = saved_area;
        metrics = saved_metrics;
      }
    }
  }
  (void)frame->window->set_position(restore_place(edge, saved, area, metrics));
}

// ---- store commands

CommandResult get_floatingball_position(shell::AppHandle& app) {
  auto store = open_ball_store(app);
  if (!store) return Err{std::move(store).error()};
  auto stored = (*store)->get("position");
  const auto place = stored ? position_from_json(*stored) : std::nullopt;
  return place ? position_json(*place) : json::Value(nullptr);
}

CommandResult save_floatingball_position(std::int32_t x, std::int32_t y, shell::AppHandle& app) {
  auto store = open_ball_store(app);
  if (!store) return Err{std::move(store).error()};
  (*store)->set("position", position_json({x, y}));
  if (auto saved = save_ball_store(**store); !saved) return Err{std::move(saved).error()};
  return json::Value(nullptr);
}

CommandResult get_saved_dock_edge(shell::AppHandle& app) {
  auto store = open_ball_store(app);
  if (!store) return Err{std::move(store).error()};
  const DockEdge edge = stored_dock_edge((*store)->get("dock_edge"));
  return json::Value(std::string(dock_edge_text(edge)));
}

CommandResult get_hide_confirm_dismissed(shell::AppHandle& app) {
  auto store = open_ball_store(app);
  if (!store) return Err{std::move(store).error()};
  auto stored = (*store)->get("hide_confirm_dismissed");
  // An absent value, or one that is not a boolean, reads as false.
  return json::Value(stored && stored->is_boolean() && stored->get<bool>());
}

CommandResult set_hide_confirm_dismissed(bool dismissed, shell::AppHandle& app) {
  auto store = open_ball_store(app);
  if (!store) return Err{std::move(store).error()};
  (*store)->set("hide_confirm_dismissed", dismissed);
  if (auto saved = save_ball_store(**store); !saved) return Err{std::move(saved).error()};
  return json::Value(nullptr);
}

CommandResult reset_floatingball_store(shell::AppHandle& app) {
  auto store = open_ball_store(app);
  if (!store) return Err{std::move(store).error()};
  // The results are dropped, so a key that was never stored does not stop the reset. With the keys
  // gone, the readers above give null, "none" and false.
  for (const char* key : {"position", "dock_edge", "hide_confirm_dismissed"}) (void)(*store)->remove(key);
  if (auto saved = save_ball_store(**store); !saved) return Err{std::move(saved).error()};
  return json::Value(nullptr);
}

}  // namespace drovelith::app
