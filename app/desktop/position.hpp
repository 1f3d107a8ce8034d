#pragma once
// The floating ball's placement and its store.
//
// Geometry. The ball window is W = round(70 s) physical pixels square on a monitor of scale s, the
// ball B = round(48 s) wide in its middle; L = (W - B) / 2 is the transparent margin and P = B / 4
// the peek, the part of a tucked ball left on the monitor. Every place is computed per call from the
// ball window's current monitor, within that monitor's own rectangle in the virtual screen, in 64-bit
// arithmetic; a place is then clamped to the signed 32-bit range, so positions a page sends at the
// type's extremes give defined places.
//
// Places, with (X, Y, MW, MH) the monitor's rectangle:
//   default     (X + MW - (L + B) - 20, Y + MH - (L + B) - 100)
//   tucked      left X + P - B - L, right X + MW - L - P, top Y + P - B - L (the other axis kept)
//   pulled out  left X - L,         right X + MW - L - B, top Y - L
// A drop snaps to the nearest of the left, right and top edges closer than 51 pixels (left wins over
// right on equal distances, a side over the top); the bottom edge never snaps, nor an edge another
// monitor adjoins: tucked in there, the ball would lie on that monitor, whole and in the way, and
// its centre there would make that monitor the ball's own.
//
// The store `floatingball.json` (through the shell's store facility) keeps `position` {x, y},
// `dock_edge` ("none", "left", "right", "top") and `hide_confirm_dismissed`.
//
// Commands give their value or the English error text for the page; window operations wait for the
// main thread, so the commands and the restore run on runtime threads, never on the main thread.
//
// Thread-safety: every function may run on any runtime thread, any number at once; the last move
// wins.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/command_result.hpp"
#include "app/desktop/dock_edge.hpp"
#include "drovelith/support/json_reader.hpp"
#include "drovelith/support/result.hpp"
#include "shell/shell.hpp"

namespace drovelith::app {


inline constexpr char kBallStoreFile[] = "floatingball.json";

// Half away from zero, then saturated to the signed 32-bit range; NaN gives 0.
std::int32_t round_to_i32(double value);
// `value` clamped to the signed 32-bit range.
std::int32_t clamp_to_i32(std::int64_t value);

struct BallMetrics {
  std::int32_t window = 0;  // W
  std::int32_t ball = 0;    // B
  std::int32_t margin = 0;  // L
  std::int32_t peek = 0;    // P
  bool operator==(const BallMetrics&) const = default;
};
BallMetrics ball_metrics(double scale);

// A monitor's rectangle in the virtual screen, and which of its edges another monitor adjoins.
struct MonitorArea {
  std::int64_t left = 0;
  std::int64_t top = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  shell::Monitor::Adjoined adjoined{};
};
MonitorArea monitor_area(const shell::Monitor& monitor);

using Place = shell::PhysicalPosition;

Place default_place(const MonitorArea& area, const BallMetrics& m);
// The tucked or pulled-out place for `edge`, starting from `from` (the coordinate along the edge is
// kept). None gives `from`.
Place tucked_place(DockEdge edge, Place from, const MonitorArea& area, const BallMetrics& m);
Place pulled_out_place(DockEdge edge, Place from, const MonitorArea& area, const BallMetrics& m);

struct SnapDecision {
  DockEdge edge = DockEdge::None;
  Place place;  // the tucked place after a snap, `from` otherwise
  bool operator==(const SnapDecision&) const = default;
};
SnapDecision decide_snap(Place from, const MonitorArea& area, const BallMetrics& m);

// Whether a saved place lies on the monitor closely enough to restore it: P - L - 2B <= x - X <= MW
// and the same for y.
bool restorable(Place saved, const MonitorArea& area, const BallMetrics& m);
// Where the start-up puts the ball: the pulled-out place of `edge` (the saved place itself for none)
// when the saved place is restorable, else the default place.
Place restore_place(DockEdge edge, std::optional<Place> saved, const MonitorArea& area, const BallMetrics& m);

// A stored `position`: {x, y} (other members ignored) or [x, y], each a signed 32-bit integer;
// anything else is nothing.
std::optional<Place> position_from_json(const json::Value& value);

// ---- placement commands

// The ball's size as the page sends it (required, not used): the SnapResult of the default place
// {x, y, snapped false, edge "none", peek 0}; nothing moves, nothing is stored.
CommandResult get_default_position(std::int32_t ball_width, std::int32_t ball_height, shell::AppHandle& app);
// Snaps (x, y) to a near edge (the window moves to the tucked place), stores the final place and
// edge, and gives {x, y, snapped, edge, peek}. The ball's size is required, not used.
CommandResult snap_and_save_position(std::int32_t x, std::int32_t y, std::int32_t ball_width,
                                     std::int32_t ball_height, shell::AppHandle& app);
// Moves the ball out of (expand) or into (retract) `edge`; none moves nothing; null.
CommandResult expand_dock(DockEdge edge, shell::AppHandle& app);
CommandResult retract_dock(DockEdge edge, shell::AppHandle& app);

// The start-up task: places the ball from the stored `position` and `dock_edge`, or at the default
// place. The saved place is judged against the monitor it lies on (the window is first moved there,
// and asked for its monitor), so a ball kept on a second monitor comes back there. Every failure
// ends it silently; it writes nothing.
void restore_floatingball_position(shell::AppHandle& app);

// ---- store commands

// null or {x, y}.
CommandResult get_floatingball_position(shell::AppHandle& app);
// Stores the position (x, y); null.
CommandResult save_floatingball_position(std::int32_t x, std::int32_t y, shell::AppHandle& app);
// The stored edge text; "none" when absent or not one of the four.
CommandResult get_saved_dock_edge(shell::AppHandle& app);
// true only for a stored JSON true.
CommandResult get_hide_confirm_dismissed(shell::AppHandle& app);
// Stores `dismissed`; null.
CommandResult set_hide_confirm_dismissed(bool dismissed, shell::AppHandle& app);
// Deletes the three keys and saves (the file then holds {}); null.
CommandResult reset_floatingball_store(shell::AppHandle& app);

}  // namespace drovelith::app
