// The floating ball's placement on the sim back end over several monitor layouts, and the store
// commands over a real store file.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "app/desktop/position.hpp"
#include "app/desktop/store_file.hpp"
#include "platform/file_io.hpp"
#include "platform/sim/temp_folder.hpp"
#include "shell/config.hpp"
#include "shell/sim/sim_backend.hpp"

namespace drovelith::app {
namespace {

using json::Value;
using shell::Monitor;
using shell::PhysicalPosition;

constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

const Monitor kPrimary{"primary", {0, 0}, {1920, 1080}, 1.0};

// A shell on scripted monitors whose ball store is a real file in a temporary folder.
struct BallRig {
  // The default gives a bare BallRig one monitor; a desktop without monitors needs an explicit
  // empty list.
  explicit BallRig(std::vector<Monitor> monitors = {kPrimary})
      : backend(std::make_shared<shell::sim::SimMonitors>(std::move(monitors))) {
    // The store has to be in plugins before the shell is built from them on the next line.
    plugins.store = std::make_shared<JsonStoreFiles>(folder.path());
    made = std::make_unique<shell::Shell>(shell::build_app_context(assets), backend, plugins);
  }
  // The window exists only once the shell has been built from its configuration, so this must not
  // be called earlier.
  shell::sim::SimWindow& ball() { return *backend.window("floatingball"); }
  void put_ball(PhysicalPosition at) { ASSERT_TRUE(ball().set_position(at)); }
  PhysicalPosition ball_at() { return ball().snapshot().position; }
  // Each call opens the store anew, yet values set through one handle are seen by the commands and
  // by later handles.
  std::shared_ptr<shell::KeyValueStore> store() { return *plugins.store->open(kBallStoreFile); }
  // Reads the disk and not the store's memory, so it shows what has really been saved. The parse
  // result is dereferenced unchecked, so an existing file must hold valid JSON.
  Value file() {
    auto text = platform::read_whole_file(folder.path() / kBallStoreFile);
    return text ? *json::parse(*text) : Value("<missing>");
  }

  platform::TempFolder folder;
  shell::AssetTable assets;
  shell::sim::SimBackend backend;
  shell::Plugins plugins;
  // Declared after the folder, assets, back end and plugins, so it is destroyed before them.
  std::unique_ptr<shell::Shell> made;
  shell::Shell& shell() { return *made; }
};

// Builds the complete answer, so a comparison also catches a missing or an extra key.
Value snap_result(std::int32_t x, std::int32_t y, bool snapped, const char* edge, std::int32_t peek) {
  return Value{{"x", x}, {"y", y}, {"snapped", snapped}, {"edge", edge}, {"peek", peek}};
}
// Returns a marker on failure, so the caller's comparison fails as well instead of dereferencing
// an error.
Value ok(const CommandResult& r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? *r : Value("<error>");
}

// At scale 1.25 the window is 70 * 1.25 = 87.5, which rounds away from zero to 88. The third value
// is half the difference of the first two, rounded down: (105 - 72) / 2 gives 16 at scale 1.5. A
// scale that is not a number gives zero sizes.
TEST(BallMetrics, FollowTheScaleWithHalfAwayFromZeroAndSaturation) {
  struct Row {
    double scale;
    BallMetrics metrics;
  };
  const std::vector<Row> rows = {
      {1.0, {70, 48, 11, 12}},  {1.25, {88, 60, 14, 15}}, {1.5, {105, 72, 16, 18}},
      {2.0, {140, 96, 22, 24}}, {std::nan(""), {0, 0, 0, 0}},
  };
  for (const auto& row : rows) EXPECT_EQ(ball_metrics(row.scale), row.metrics) << row.scale;
  EXPECT_EQ(round_to_i32(87.5), 88);
  EXPECT_EQ(round_to_i32(-87.5), -88);
  EXPECT_EQ(round_to_i32(1e12), kMax);
  EXPECT_EQ(round_to_i32(-1e12), kMin);
  const BallMetrics huge = ball_metrics(1e12);  // saturated sizes still give defined places
  EXPECT_EQ(huge.window, kMax);
  // With window and ball both saturated, their margin is 0, which leaves 1920 - kMax - 20 across
  // and 1080 - kMax - 100 down; both still fit in 32 bits.
  EXPECT_EQ(default_place({0, 0, 1920, 1080}, huge), (PhysicalPosition{1920 - kMax - 20, 1080 - kMax - 100}));
  EXPECT_EQ(tucked_place(DockEdge::Left, {0, 0}, {kMin, 0, 100, 100}, huge), (PhysicalPosition{kMin, 0}));
}

// Every place on one monitor of a layout, as offsets from that monitor's origin.
struct LayoutRow {
  const char* name;
  std::vector<Monitor> monitors;
  std::size_t on;  // the monitor the ball is on
  // The numbers follow from the metrics. At scale 1 these are {70, 48, 11, 12}, so on a 1920 px
  // wide monitor tuck_left is 12 - 48 - 11 = -47 and tuck_right is 1920 - 11 - 12 = 1897. out_left
  // is -11, out_right is 1920 - 11 - 48 = 1861, and default_x lies 20 further in, at 1841.
  // default_y is 1080 - 11 - 48 - 100 = 921.
  std::int32_t default_x, default_y, tuck_left, tuck_right, tuck_top, out_left, out_right, out_top;
};

// The adjoined flags keep their defaults here, so edges shared by two monitors still snap, as the
// right edge of the left monitor does.
std::vector<LayoutRow> layouts() {
  const Monitor primary_15{"primary", {0, 0}, {1920, 1080}, 1.5};
  const Monitor right{"right", {1920, 0}, {2560, 1440}, 1.0};
  const Monitor left{"left", {-1920, 0}, {1920, 1080}, 1.0};
  const Monitor above{"above", {0, -1080}, {1920, 1080}, 1.0};
  return {
      {"one monitor", {kPrimary}, 0, 1841, 921, -47, 1897, -47, -11, 1861, -11},
      {"one monitor at 1.5", {primary_15}, 0, 1812, 892, -70, 1886, -70, -16, 1832, -16},
      {"second monitor right", {kPrimary, right}, 1, 2481, 1281, -47, 2537, -47, -11, 2501, -11},
      {"second monitor left", {kPrimary, left}, 1, 1841, 921, -47, 1897, -47, -11, 1861, -11},
      {"monitor above", {kPrimary, above}, 1, 1841, 921, -47, 1897, -47, -11, 1861, -11},
  };
}

TEST(BallPlacement, PlacesLieWithinTheBallsOwnMonitor) {
  for (const auto& row : layouts()) {
    SCOPED_TRACE(row.name);
    BallRig rig(row.monitors);
    auto& shell = rig.shell();
    const Monitor& m = row.monitors[row.on];
    const std::int32_t ox = m.position.x, oy = m.position.y;
    // Taken from the monitor's scale, while the commands below are always passed 70 by 70. At
    // scale 1.5 the window is 105 wide, and the right snap below succeeds only if the command
    // measures with 105.
    const std::int32_t w = ball_metrics(m.scale_factor).window;
    const std::int32_t peek = ball_metrics(m.scale_factor).peek;
    const std::int32_t mw = static_cast<std::int32_t>(m.size.width);
    // The commands choose the monitor from where the ball is, so it has to stand on the tested one
    // before each call.
    rig.put_ball({ox + 500, oy + 500});

    EXPECT_EQ(ok(get_default_position(70, 70, shell)),
              snap_result(ox + row.default_x, oy + row.default_y, false, "none", 0));
    EXPECT_EQ(rig.ball_at(), (PhysicalPosition{ox + 500, oy + 500}));  // nothing moved

    // An offset of 50 still snaps and 51 below does not, at both scales, so the snap distance does
    // not grow with the scale.
    EXPECT_EQ(ok(snap_and_save_position(ox + 50, oy + 300, 70, 70, shell)),
              snap_result(ox + row.tuck_left, oy + 300, true, "left", peek));
    EXPECT_EQ(rig.ball_at(), (PhysicalPosition{ox + row.tuck_left, oy + 300}));
    // The tucked place is stored, not the place of the drop, together with the edge needed to
    // bring the ball back out.
    EXPECT_EQ(rig.file(), (Value{{"position", {{"x", ox + row.tuck_left}, {"y", oy + 300}}}, {"dock_edge", "left"}}));

    rig.put_ball({ox + 500, oy + 500});
    // The window's right side lies exactly 50 px from the monitor's edge. At scale 1.5 that is x =
    // 1920 - 105 - 50 = 1765.
    EXPECT_EQ(ok(snap_and_save_position(ox + mw - w - 50, oy + 300, 70, 70, shell)),
              snap_result(ox + row.tuck_right, oy + 300, true, "right", peek));
    rig.put_ball({ox + 500, oy + 500});
    EXPECT_EQ(ok(snap_and_save_position(ox + 200, oy + 10, 70, 70, shell)),
              snap_result(ox + 200, oy + row.tuck_top, true, "top", peek));
    rig.put_ball({ox + 500, oy + 500});
    EXPECT_EQ(ok(snap_and_save_position(ox + 51, oy + 300, 70, 70, shell)),
              snap_result(ox + 51, oy + 300, false, "none", 0));

    // Expanding changes only the coordinate across the edge: left and right keep y, top keeps x,
    // and None leaves the ball where it is.
    const std::vector<std::pair<DockEdge, PhysicalPosition>> expands = {
        {DockEdge::Left, {ox + row.out_left, oy + 500}}, {DockEdge::Right, {ox + row.out_right, oy + 500}},
        {DockEdge::Top, {ox + 500, oy + row.out_top}}, {DockEdge::None, {ox + 500, oy + 500}}};
    for (const auto& [edge, at] : expands) {
      rig.put_ball({ox + 500, oy + 500});
      EXPECT_EQ(ok(expand_dock(edge, shell)), Value(nullptr));
      EXPECT_EQ(rig.ball_at(), at) << dock_edge_text(edge);
    }
    // Retracting goes to the same tucked places as a snap, here without the ball having been
    // docked before.
    const std::vector<std::pair<DockEdge, PhysicalPosition>> retracts = {
        {DockEdge::Left, {ox + row.tuck_left, oy + 500}}, {DockEdge::Right, {ox + row.tuck_right, oy + 500}},
        {DockEdge::Top, {ox + 500, oy + row.tuck_top}}, {DockEdge::None, {ox + 500, oy + 500}}};
    for (const auto& [edge, at] : retracts) {
      rig.put_ball({ox + 500, oy + 500});
      EXPECT_EQ(ok(retract_dock(edge, shell)), Value(nullptr));
      EXPECT_EQ(rig.ball_at(), at) << dock_edge_text(edge);
    }
  }
}

// The distances are dl = x, dr = 1920 - 70 - x and dt = y, and the smallest snaps if it is at most
// 50. At (20, 10) dt = 10 beats dl = 20, so the ball goes to the top. A drop beyond an edge has a
// negative distance and snaps as well. Only the coordinate across the edge changes, so even kMax
// survives as y.
TEST(BallPlacement, SnapRuleOnOneMonitorAtScaleOne) {
  struct Row {
    std::int32_t x, y;
    Value answer;
  };
  const std::vector<Row> rows = {
      {50, 300, snap_result(-47, 300, true, "left", 12)},
      {51, 300, snap_result(51, 300, false, "none", 0)},
      {1800, 300, snap_result(1897, 300, true, "right", 12)},  // dr = 50
      {1799, 300, snap_result(1799, 300, false, "none", 0)},   // dr = 51
      {20, 10, snap_result(20, -47, true, "top", 12)},
      {10, 10, snap_result(-47, 10, true, "left", 12)},       // a side beats an equal top
      {900, 1080 - 70, snap_result(900, 1010, false, "none", 0)},  // the bottom never snaps
      {1841 + 5000, 921, snap_result(1897, 921, true, "right", 12)},
      // The extremes of what a page may send: defined places, no overflow.
      {kMin, 300, snap_result(-47, 300, true, "left", 12)},
      {kMax, 300, snap_result(1897, 300, true, "right", 12)},
      {500, kMin, snap_result(500, -47, true, "top", 12)},
      {kMin, kMin, snap_result(-47, kMin, true, "left", 12)},
      {kMax, kMax, snap_result(1897, kMax, true, "right", 12)},
  };
  for (const auto& row : rows) {
    // A new rig for each row, so no row inherits the place or the stored values of the one before.
    BallRig rig;
    rig.put_ball({500, 500});
    EXPECT_EQ(ok(snap_and_save_position(row.x, row.y, 70, 70, rig.shell())), row.answer) << row.x << "," << row.y;
  }
  // A monitor 130 px wide: dl and dr both 30, left wins.
  BallRig narrow({{"narrow", {0, 0}, {130, 1080}, 1.0}});
  // dr is 130 - 70 - 30 = 30, equal to dl, so this row settles the tie.
  narrow.put_ball({30, 500});
  EXPECT_EQ(ok(snap_and_save_position(30, 500, 70, 70, narrow.shell())), snap_result(-47, 500, true, "left", 12));
  // Extremes on a monitor far from the origin.
  BallRig distant({kPrimary, {"left", {-1920, 0}, {1920, 1080}, 1.0}});
  // The ball stands on the left monitor, and that decides, not the dropped coordinates: x becomes
  // -1920 - 47 = -1967.
  distant.put_ball({-1000, 500});
  EXPECT_EQ(ok(snap_and_save_position(kMin, kMax, 70, 70, distant.shell())), snap_result(-1967, kMax, true, "left", 12));
}

// Two monitors side by side, each told that the other adjoins it: a drop near the edge between
// them stays where it is (tucked in there the ball would lie on the other monitor, whose centre
// would then be its own), the outer edges and the top still snap, on the monitor dropped on.
TEST(BallPlacement, AnEdgeAnotherMonitorAdjoinsNeverSnaps) {
  Monitor left{"left", {0, 0}, {960, 1080}, 1.0};
  // The flags are set by hand because the scripted monitors do not work them out from their
  // positions.
  left.adjoined.right = true;
  Monitor right{"right", {960, 0}, {960, 1080}, 1.0};
  right.adjoined.left = true;
  struct Row {
    std::int32_t x, y;
    Value answer;
  };
  const std::vector<Row> rows = {
      {975, 300, snap_result(975, 300, false, "none", 0)},     // the right monitor, 15 px from the inner edge
      {1800, 300, snap_result(1897, 300, true, "right", 12)},  // its outer edge
      {1300, 20, snap_result(1300, -47, true, "top", 12)},     // its top
      {880, 300, snap_result(880, 300, false, "none", 0)},     // the left monitor, 10 px from the inner edge
      {20, 300, snap_result(-47, 300, true, "left", 12)},      // its outer edge
      {885, 20, snap_result(885, -47, true, "top", 12)},       // its top, near the inner edge
  };
  for (const auto& row : rows) {
    BallRig rig({left, right});
    // The ball is moved to the drop first, because its own place decides which of the two monitors
    // applies.
    rig.put_ball({row.x, row.y});
    // In the last row dr is 960 - 70 - 885 = 5, closer than dt = 20, but a closed edge does not
    // compete, so the top wins.
    EXPECT_EQ(ok(snap_and_save_position(row.x, row.y, 70, 70, rig.shell())), row.answer) << row.x << "," << row.y;
    // The answer and the window must agree, also where the ball stays put.
    EXPECT_EQ(rig.ball_at(), (PhysicalPosition{row.answer["x"].get<std::int32_t>(), row.answer["y"].get<std::int32_t>()}));
  }
}

TEST(BallPlacement, FailuresAndRefusedArguments) {
  {
    // The list is passed explicitly because the default argument would supply one monitor.
    BallRig headless(std::vector<Monitor>{});  // a desktop without monitors
    EXPECT_EQ(snap_and_save_position(50, 300, 70, 70, headless.shell()).error(), "No monitor found");
  }
  BallRig rig;
  auto& shell = rig.shell();
  rig.put_ball({500, 500});
  // Makes the coming move fail; the failure is armed again before each of the other commands.
  rig.ball().fail_next("gone");
  EXPECT_EQ(snap_and_save_position(50, 300, 70, 70, shell).error(),
            "Failed to set position: Window operation failed: gone");
  // The move comes before the save, so a failed move must not leave a place in the store that the
  // ball never reached.
  EXPECT_FALSE(rig.store()->get("position"));  // nothing stored after a failed move
  rig.ball().fail_next("gone");
  EXPECT_EQ(expand_dock(DockEdge::Left, shell).error(), "Failed to expand: Window operation failed: gone");
  rig.ball().fail_next("gone");
  EXPECT_EQ(retract_dock(DockEdge::Top, shell).error(), "Failed to retract: Window operation failed: gone");

  shell::AssetTable assets;
  shell::sim::SimBackend backend;
  auto context = shell::build_app_context(assets);
  // Without configured windows the shell never creates the ball, which is the only way this test
  // reaches the missing window.
  context.config.windows.clear();
  shell::Shell empty(context, backend, {});
  EXPECT_EQ(get_default_position(70, 70, empty).error(),
            "FloatingBall window not found");
}

// A docked ball comes back expanded: on the right monitor at 1.5 the stored 3806 becomes 3840 - 16
// - 72 = 3752. An unknown edge counts as none and keeps the position. An unreadable position, or
// one too far off the monitors, gives the default place. At the left monitor's right edge the
// stored -23 puts the window's centre at 12, on the primary, yet the ball must return to the left
// monitor, at -59.
TEST(BallRestore, PutsTheBallBackOnTheMonitorItWasOn) {
  const Monitor left{"left", {-1920, 0}, {1920, 1080}, 1.0};
  const Monitor above{"above", {0, -1080}, {1920, 1080}, 1.0};
  const Monitor right{"right", {1920, 0}, {1920, 1080}, 1.5};
  struct Row {
    const char* name;
    std::vector<Monitor> monitors;
    Value edge;
    Value position;
    PhysicalPosition placed;
  };
  const std::vector<Row> rows = {
      {"docked right", {kPrimary}, "right", Value{{"x", 1897}, {"y", 400}}, {1861, 400}},
      {"off the monitor", {kPrimary}, "right", Value{{"x", 2500}, {"y", 400}}, {1841, 921}},
      {"unknown edge", {kPrimary}, "bottom", Value{{"x", 700}, {"y", 400}}, {700, 400}},
      {"array form", {kPrimary}, "left", Value::array({-47, 400}), {-11, 400}},
      {"unreadable position", {kPrimary}, "left", Value{{"x", 1.5}, {"y", 400}}, {1841, 921}},
      {"lowest restorable", {kPrimary}, "none", Value{{"x", -95}, {"y", -95}}, {-95, -95}},
      {"below the lowest", {kPrimary}, "none", Value{{"x", -96}, {"y", 10}}, {1841, 921}},
      {"left monitor", {kPrimary, left}, "none", Value{{"x", -1000}, {"y", 400}}, {-1000, 400}},
      {"left monitor, left edge", {kPrimary, left}, "left", Value{{"x", -1967}, {"y", 400}}, {-1931, 400}},
      {"left monitor, right edge", {kPrimary, left}, "right", Value{{"x", -23}, {"y", 400}}, {-59, 400}},
      {"monitor above, top edge", {kPrimary, above}, "top", Value{{"x", 500}, {"y", -1127}}, {500, -1091}},
      {"right monitor at 1.5", {kPrimary, right}, "right", Value{{"x", 3806}, {"y", 400}}, {3752, 400}},
      {"extremes", {kPrimary}, "left", Value{{"x", kMin}, {"y", kMax}}, {1841, 921}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    BallRig rig(row.monitors);
    rig.store()->set("dock_edge", row.edge);
    rig.store()->set("position", row.position);
    // Starts the ball on the primary, so the rows for other monitors pass only if the stored
    // position chooses the monitor.
    rig.put_ball({100, 100});
    restore_floatingball_position(rig.shell());
    EXPECT_EQ(rig.ball_at(), row.placed);
    // The values set above are in the store's memory only, so an untouched restore leaves no file
    // at all.
    EXPECT_EQ(rig.file(), Value("<missing>"));  // the restore writes nothing
  }
  BallRig first_start;
  first_start.put_ball({100, 100});
  // With an empty store the ball goes to the default place.
  restore_floatingball_position(first_start.shell());
  EXPECT_EQ(first_start.ball_at(), (PhysicalPosition{1841, 921}));
}

// Reading is lenient about form but not about type: a position may be an object or an array of
// two, and unknown keys are ignored. A fraction, a third array element or kMax + 1 makes it null.
// An unreadable edge reads as "none" and a flag that is not a boolean as false, none of them as an
// error.
TEST(BallStoreCommands, ReadTheStoredFormsAndWriteThrough) {
  BallRig rig;
  auto& shell = rig.shell();
  EXPECT_EQ(ok(get_floatingball_position(shell)), Value(nullptr));
  EXPECT_EQ(ok(get_saved_dock_edge(shell)), Value("none"));
  EXPECT_EQ(ok(get_hide_confirm_dismissed(shell)), Value(false));

  struct Row {
    const char* key;
    Value stored;
    CommandResult (*command)(shell::AppHandle&);
    Value answer;
  };
  const std::vector<Row> rows = {
      {"position", Value::array({100, 200}), get_floatingball_position, Value{{"x", 100}, {"y", 200}}},
      {"position", Value{{"x", 1.5}, {"y", 2}}, get_floatingball_position, Value(nullptr)},
      {"position", Value{{"x", 1}, {"y", 2}, {"z", 3}}, get_floatingball_position, Value{{"x", 1}, {"y", 2}}},
      {"position", Value::array({1, 2, 3}), get_floatingball_position, Value(nullptr)},
      {"position", Value{{"x", std::int64_t{kMax} + 1}, {"y", 0}}, get_floatingball_position, Value(nullptr)},
      {"dock_edge", "top", get_saved_dock_edge, "top"},
      {"dock_edge", "bottom", get_saved_dock_edge, "none"},
      {"dock_edge", Value{{"left", nullptr}}, get_saved_dock_edge, "left"},  // the enumeration's object form
      {"dock_edge", Value{{"left", 1}}, get_saved_dock_edge, "none"},
      {"dock_edge", 3, get_saved_dock_edge, "none"},
      {"hide_confirm_dismissed", true, get_hide_confirm_dismissed, true},
      {"hide_confirm_dismissed", "true", get_hide_confirm_dismissed, false},
  };
  for (const auto& row : rows) {
    // The rows share one store, each overwriting the key it reads, so leftovers under other keys
    // do not matter.
    rig.store()->set(row.key, row.stored);
    EXPECT_EQ(ok(row.command(shell)), row.answer) << row.stored.dump();
  }

  EXPECT_EQ(ok(save_floatingball_position(-5, 7, shell)), Value(nullptr));
  // The file is read at once, without a separate save, so the command itself must have written it.
  EXPECT_EQ(rig.file()["position"], (Value{{"x", -5}, {"y", 7}}));
  EXPECT_EQ(ok(set_hide_confirm_dismissed(true, shell)), Value(nullptr));
  EXPECT_EQ(rig.file()["hide_confirm_dismissed"], Value(true));
  EXPECT_EQ(ok(reset_floatingball_store(shell)), Value(nullptr));
  // The file stays, holding an empty object; the edge and the flag set above are gone together
  // with the position.
  EXPECT_EQ(rig.file(), Value::object());

  shell::AssetTable assets;
  shell::sim::SimBackend backend;
  shell::Plugins nowhere;
  // An unknown folder is no error at construction; it appears when a command opens the store.
  nowhere.store = std::make_shared<JsonStoreFiles>(std::nullopt);
  shell::Shell homeless(shell::build_app_context(assets), backend, nowhere);
  EXPECT_EQ(get_saved_dock_edge(homeless).error(), "Failed to open store: the application data folder is unknown");
}

TEST(BallStoreCommands, ADamagedFileIsKeptAsideAndReplaced) {
  BallRig rig;
  // JSON cut off in the middle, as an interrupted write could leave it.
  ASSERT_TRUE(platform::write_file_atomically(rig.folder.path() / kBallStoreFile, "{\"position\": [1, "));
  auto& shell = rig.shell();
  // Reads treat the damaged file as an empty store and report no error.
  EXPECT_EQ(ok(get_floatingball_position(shell)), Value(nullptr));
  EXPECT_EQ(ok(get_saved_dock_edge(shell)), Value("none"));
  rig.put_ball({500, 500});
  // At (600, 600) no edge is within 50 px, so the ball stays, but the drop is still saved, and
  // that write replaces the damaged file.
  EXPECT_EQ(ok(snap_and_save_position(600, 600, 70, 70, shell))["snapped"], Value(false));
  EXPECT_EQ(rig.file(), (Value{{"position", {{"x", 600}, {"y", 600}}}, {"dock_edge", "none"}}));
  std::vector<std::string> aside;
  for (const auto& entry : std::filesystem::directory_iterator(rig.folder.path())) {
    const std::string name = entry.path().filename().string();
    // Only the prefix is compared, because the rest of the name is not fixed by the test.
    if (name.rfind("floatingball.json.corrupt-", 0) == 0) aside.push_back(*platform::read_whole_file(entry.path()));
  }
  // Exactly one copy is expected, with the damaged text unchanged, even though several commands
  // opened the store.
  EXPECT_EQ(aside, (std::vector<std::string>{"{\"position\": [1, "}));
}

}  // namespace
}  // namespace drovelith::app
