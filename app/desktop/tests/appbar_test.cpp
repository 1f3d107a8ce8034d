// The docking record on the simulated window system and a manual clock: docking and undocking,
// the width limits, the placement with frame insets, and the resize mode's sequences.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop/appbar.hpp"
#include "platform/sim/appbar_sim.hpp"

namespace drovelith::app {
namespace {

using namespace std::chrono_literals;
using platform::FrameInsets;
using platform::MonitorGeometry;
using platform::ScreenRect;
using platform::WindowRect;
using platform::sim::SimAppBarBackend;

// Shows up as the 7 after the call's name in the expected log texts.
constexpr NativeWindow kHwnd = 7;

// "true", "false" or "error: " + the failure's text.
std::string said(const Result<bool, std::string>& r) { return r ? (*r ? "true" : "false") : "error: " + r.error(); }
std::string said(const Result<bool, AppBarError>& r) {
  return r ? (*r ? "true" : "false") : "error: " + r.error().display_text();
}

// The top is 0 and the right edge is left + width, so monitor(1920, 1920) spans 1920 to 3840,
// directly right of a full HD monitor at 0.
MonitorGeometry monitor(std::int32_t left, std::int32_t width, std::int32_t height = 1080) {
  return {{left, 0, left + width, height}, width, height};
}

// One undocked bar with its simulated window system. A WindowRect is x, y, width, height, so the
// default window is 380 wide and 800 high, while a ScreenRect holds four edges.
struct BarRig {
  explicit BarRig(std::vector<MonitorGeometry> monitors = {monitor(0, 1920)},
                  WindowRect window = {100, 100, 380, 800}) {
    auto backend = std::make_unique<SimAppBarBackend>(std::move(monitors));
    sim = backend.get();
    sim->set_window(kHwnd, window);
    bar = std::make_unique<AppBar>(std::move(backend), clock);
  }
  // Declared before the bar and so destroyed after it; time moves only when a test advances it.
  ManualSteadyClock clock;
  // Borrowed: the bar owns the backend, so this pointer is good only as long as `bar` lives.
  SimAppBarBackend* sim = nullptr;
  std::unique_ptr<AppBar> bar;
};

TEST(AppBarDock, TakesTheWindowWidthWithinTheLimits) {
  struct Row {
    const char* name;
    std::int32_t monitor_width;
    std::int32_t window_width;
    std::uint32_t stored;
  };
  // The window's width, kept within 280 ... 1920 and within half the monitor.
  for (const Row& r : {Row{"narrow window", 1920, 200, 280}, Row{"wide window, 4K monitor", 5120, 2500, 1920},
                       Row{"wide window, full HD", 1920, 2500, 960}, Row{"1000 on 1366", 1366, 1000, 683},
                       Row{"as it is", 1920, 400, 400}, Row{"small monitor", 500, 400, 280}}) {
    SCOPED_TRACE(r.name);
    BarRig rig({monitor(0, r.monitor_width)}, {0, 0, r.window_width, 800});
    ASSERT_EQ(said(rig.bar->toggle(kHwnd, std::nullopt)), "true");
    EXPECT_EQ(rig.bar->width(), r.stored);
    // The saved rectangle keeps the window's own width, not the limited one, because undocking has
    // to give that back.
    EXPECT_EQ(rig.bar->saved_rect(), (WindowRect{0, 0, r.window_width, 800}));
  }
}

TEST(AppBarDock, UnreadableWindowKeepsTheOldWidth) {
  BarRig rig;
  // The failed read does not fail the docking: the bar goes on with the width it had, here the
  // default, and has no rectangle to return to.
  rig.sim->fail_next("window_rect", {AppBarError::WindowsApi{"GetWindowRect: gone"}});
  ASSERT_TRUE(rig.bar->toggle(kHwnd, "left").ok());
  EXPECT_EQ(rig.bar->width(), kDefaultDockWidth);
  EXPECT_FALSE(rig.bar->saved_rect());
  EXPECT_EQ(rig.sim->reserved(kHwnd), (ScreenRect{0, 0, 320, 1080}));
}

TEST(AppBarDock, SequenceOfCallsThenUndockPutsTheWindowBack) {
  BarRig rig;
  ASSERT_TRUE(rig.bar->toggle(kHwnd, "right").ok());
  // The whole log is compared, so an added, dropped or reordered backend call fails here. The
  // window is measured before it is registered and moved, while it still has its free size. The
  // left edge 1540 is 1920 - 380.
  EXPECT_EQ(rig.sim->log(), (std::vector<std::string>{
                                "monitor_info 7", "window_rect 7", "frame_insets 7", "register 7",
                                "set_rounded_corners 7 false", "strip_thick_frame 7 true", "monitor_info 7",
                                "query_pos 7 right 1540,0,1920,1080", "set_pos 7 right 1540,0,1920,1080",
                                "move_topmost 7 1540,0,1920,1080"}));
  EXPECT_TRUE(rig.sim->topmost(kHwnd));
  EXPECT_FALSE(rig.sim->thick_frame(kHwnd));
  rig.sim->clear_log();

  // On a docked bar the side text is not checked; the same text on an undocked one would be
  // refused as invalid.
  ASSERT_EQ(said(rig.bar->toggle(kHwnd, "ignored")), "false");
  // The frame styles come back first, then the strip is given up, and the window moves last, to
  // the rectangle read at docking.
  EXPECT_EQ(rig.sim->log(), (std::vector<std::string>{"set_rounded_corners 7 true", "strip_thick_frame 7 false",
                                                      "unregister 7", "move_not_topmost 7 100,100,380x800"}));
  EXPECT_FALSE(rig.bar->registered());
  EXPECT_FALSE(rig.bar->hwnd());
  EXPECT_FALSE(rig.bar->frame_insets());
  // The saved rectangle outlives the undocking, unlike the window handle and the insets.
  EXPECT_TRUE(rig.bar->saved_rect());
  EXPECT_FALSE(rig.sim->reserved(kHwnd));
  EXPECT_EQ(rig.sim->window(kHwnd), (WindowRect{100, 100, 380, 800}));
}

TEST(AppBarDock, SideTexts) {
  struct Row {
    std::optional<std::string> side;
    std::string answer;
    DockSide stored;
  };
  // The match is exact, so "Left" with a capital is refused. No side means the stored one, which
  // is Right on a new bar; a refused text leaves it so.
  for (const Row& r : {Row{"left", "true", DockSide::Left}, Row{"right", "true", DockSide::Right},
                       Row{std::nullopt, "true", DockSide::Right},
                       Row{"Left", "error: Invalid dock side: 'Left'", DockSide::Right},
                       Row{"top", "error: Invalid dock side: 'top'", DockSide::Right}}) {
    SCOPED_TRACE(r.side.value_or("(none)"));
    BarRig rig;
    EXPECT_EQ(said(rig.bar->toggle(kHwnd, r.side)), r.answer);
    EXPECT_EQ(rig.bar->side(), r.stored);
    EXPECT_EQ(rig.bar->registered(), r.answer == "true");
    EXPECT_EQ(rig.sim->registered(kHwnd), r.answer == "true");
    // What the window read stored stays even when the side is refused.
    EXPECT_EQ(rig.bar->width(), 380u);
  }
}

TEST(AppBarDock, RedockWithoutSideKeepsTheSide) {
  BarRig rig;
  ASSERT_TRUE(rig.bar->toggle(kHwnd, "left").ok());
  // This toggle undocks. The next one docks without a side and must take Left from the record,
  // since a new bar would give Right. The width is 380 again because undocking gave the window its
  // old size.
  ASSERT_TRUE(rig.bar->toggle(kHwnd, std::nullopt).ok());
  ASSERT_EQ(said(rig.bar->toggle(kHwnd, std::nullopt)), "true");
  EXPECT_EQ(rig.bar->side(), DockSide::Left);
  EXPECT_EQ(rig.sim->reserved(kHwnd), (ScreenRect{0, 0, 380, 1080}));
}

// Three bars, each failing at a later step, show what stays stored: side and width after a refused
// registration, the registration too after a failed move, and the docked state after a failed
// unregister.
TEST(AppBarDock, FailedRegistrationAndFailedPlacement) {
  BarRig rig;
  rig.sim->fail_next("register", {AppBarError::RegistrationFailed{"SHAppBarMessage ABM_NEW returned 0"}});
  EXPECT_EQ(said(rig.bar->toggle(kHwnd, "left")), std::string("error: ") + "AppBar registration failed: SHAppBarMessage ABM_NEW returned 0");
  EXPECT_FALSE(rig.bar->registered());
  EXPECT_EQ(rig.bar->side(), DockSide::Left);
  EXPECT_EQ(rig.bar->width(), 380u);

  BarRig placed;
  placed.sim->fail_next("move_topmost", {AppBarError::WindowMove{"SetWindowPos failed: no"}});
  EXPECT_EQ(said(placed.bar->toggle(kHwnd, "left")), std::string("error: ") + "Window move failed: SetWindowPos failed: no");
  EXPECT_TRUE(placed.bar->registered());
  EXPECT_EQ(placed.bar->side(), DockSide::Left);  // from the side text, before the placement

  BarRig refused;
  ASSERT_TRUE(refused.bar->toggle(kHwnd, std::nullopt).ok());
  // Set after the docking toggle, so that it meets the undocking one.
  refused.sim->fail_next("unregister", {AppBarError::WindowsApi{"no"}});
  EXPECT_EQ(said(refused.bar->toggle(kHwnd, std::nullopt)), std::string("error: ") + "Windows API error: no");
  EXPECT_TRUE(refused.bar->registered());
}

TEST(AppBarPlacement, MonitorOriginGrantAndFrameInsets) {
  struct Row {
    const char* name;
    MonitorGeometry monitor;
    std::optional<std::string> side;
    FrameInsets insets;
    std::optional<ScreenRect> grant;
    ScreenRect proposal;
    ScreenRect final_rect;
  };
  // With insets of 7 the outer and bottom edges grow by the full 7 (0 to -7, 1040 to 1047), but
  // the edge facing the desktop by 4 (320 to 324, or 1600 to 1596). The last row shows that the
  // window follows the granted rectangle, not the proposed one.
  for (const Row& r : {
           Row{"second monitor, right", monitor(1920, 1920), "right", {}, std::nullopt, {3520, 0, 3840, 1080},
               {3520, 0, 3840, 1080}},
           Row{"insets, left", monitor(0, 1920, 1040), "left", {7, 0, 7, 7}, ScreenRect{0, 0, 320, 1040},
               {0, 0, 320, 1040}, {-7, 0, 324, 1047}},
           Row{"insets, right", monitor(0, 1920, 1040), "right", {7, 0, 7, 7}, ScreenRect{1600, 0, 1920, 1040},
               {1600, 0, 1920, 1040}, {1596, 0, 1927, 1047}},
           Row{"granted elsewhere", monitor(0, 1920), "right", {}, ScreenRect{1500, 0, 1820, 1000},
               {1600, 0, 1920, 1080}, {1500, 0, 1820, 1000}},
       }) {
    SCOPED_TRACE(r.name);
    BarRig rig({r.monitor}, {r.monitor.rect.left + 10, 10, 320, 700});
    rig.sim->set_frame_insets(kHwnd, r.insets);
    if (r.grant) rig.sim->grant_next(*r.grant);
    ASSERT_TRUE(rig.bar->toggle(kHwnd, r.side).ok());
    const auto log = rig.sim->log();
    // Each row has to name a side, because it is dereferenced here without a check.
    const std::string side = *r.side;
    auto text = [](const ScreenRect& s) {
      return std::to_string(s.left) + "," + std::to_string(s.top) + "," + std::to_string(s.right) + "," +
             std::to_string(s.bottom);
    };
    // Index 7 is the eighth call of the docking sequence; a backend call added before query_pos
    // shifts it.
    EXPECT_EQ(log[7], "query_pos 7 " + side + " " + text(r.proposal));
    EXPECT_EQ(log.back(), "move_topmost 7 " + text(r.final_rect));
  }
}

TEST(AppBarWidth, ValidateAndSet) {
  struct Row {
    std::int32_t monitor_width;
    std::uint32_t width;
    std::optional<std::string> error;
  };
  // Both ends are allowed, and the upper one is half the monitor: 960 passes on 1920, 961 does
  // not. On a 500 wide monitor the range 280 to 250 is empty, so set_width refuses even the 280
  // that docking itself stores there.
  for (const Row& r : {Row{1920, 280, std::nullopt}, Row{1920, 960, std::nullopt},
                       Row{1920, 961, "Invalid width 961: must be between 280 and 960"},
                       Row{1920, 279, "Invalid width 279: must be between 280 and 960"},
                       Row{500, 280, "Invalid width 280: must be between 280 and 250"}}) {
    SCOPED_TRACE(r.width);
    BarRig rig({monitor(0, r.monitor_width)}, {0, 0, 300, 700});
    ASSERT_TRUE(rig.bar->toggle(kHwnd, std::nullopt).ok());
    const std::uint32_t before = rig.bar->width();
    auto set = rig.bar->set_width(r.width);
    if (r.error) {
      ASSERT_FALSE(set.ok());
      EXPECT_EQ(set.error().display_text(), *r.error);
      EXPECT_EQ(rig.bar->width(), before);
    } else {
      EXPECT_TRUE(set.ok());
      EXPECT_EQ(rig.bar->width(), r.width);
    }
  }
  BarRig undocked;
  // 400 would fit the monitor, so the missing registration alone causes the refusal.
  EXPECT_EQ(undocked.bar->set_width(400).error().display_text(), "AppBar is not registered");
  EXPECT_EQ(undocked.bar->validate_width(400).error().display_text(), "AppBar is not registered");
}

TEST(AppBarResize, ThrottleHoldsTheNewestWidthForTheEnd) {
  BarRig rig;
  ASSERT_TRUE(rig.bar->toggle(kHwnd, std::nullopt).ok());
  ASSERT_TRUE(rig.bar->begin_resize().ok());
  // The first width of a drag is applied at once, with no time passed on the clock. A false below
  // means held back, not failed.
  EXPECT_EQ(said(rig.bar->update_resize(400)), "true");
  rig.clock.advance(10ms);
  EXPECT_EQ(said(rig.bar->update_resize(420)), "false");
  // Still 10 ms after 400 was applied, so 440 takes the place of the waiting 420.
  EXPECT_EQ(said(rig.bar->update_resize(440)), "false");
  EXPECT_EQ(rig.bar->pending_width(), 440u);
  EXPECT_EQ(rig.bar->width(), 400u);
  rig.clock.advance(6ms);  // 16 ms after the last applied width
  // Applying 450 also discards the waiting 440, which is older and must not come back at the end
  // of the drag.
  EXPECT_EQ(said(rig.bar->update_resize(450)), "true");
  EXPECT_FALSE(rig.bar->pending_width());
  rig.clock.advance(1ms);
  EXPECT_EQ(said(rig.bar->update_resize(470)), "false");
  // An invalid width is refused before any throttling and holds nothing back.
  EXPECT_EQ(rig.bar->update_resize(2000).error().display_text(), "Invalid width 2000: must be between 280 and 960");
  EXPECT_EQ(rig.bar->pending_width(), 470u);
  // Ending the drag applies the waiting 470 without regard to the throttle; the strip then starts
  // at 1920 - 470 = 1450.
  ASSERT_TRUE(rig.bar->end_resize().ok());
  EXPECT_EQ(rig.bar->width(), 470u);
  EXPECT_FALSE(rig.bar->resize_mode());
  EXPECT_EQ(rig.sim->reserved(kHwnd), (ScreenRect{1450, 0, 1920, 1080}));
}

TEST(AppBarResize, ModeErrors) {
  BarRig rig;
  // On an undocked bar begin_resize reports the missing registration, while the other two report
  // the missing mode.
  EXPECT_EQ(rig.bar->begin_resize().error().display_text(), "AppBar is not registered");
  EXPECT_EQ(rig.bar->update_resize(400).error().display_text(), "AppBar is not in resize mode");
  EXPECT_EQ(rig.bar->end_resize().error().display_text(), "AppBar is not in resize mode");
  ASSERT_TRUE(rig.bar->toggle(kHwnd, std::nullopt).ok());
  ASSERT_TRUE(rig.bar->begin_resize().ok());
  EXPECT_EQ(rig.bar->begin_resize().error().display_text(), "AppBar is already in resize mode");
}

TEST(AppBarResize, FailedEndStaysInResizeMode) {
  BarRig rig;
  ASSERT_TRUE(rig.bar->toggle(kHwnd, std::nullopt).ok());
  ASSERT_TRUE(rig.bar->begin_resize().ok());
  ASSERT_TRUE(rig.bar->update_resize(400).ok());
  ASSERT_TRUE(rig.bar->update_resize(500).ok());  // held back
  rig.sim->fail_next("move_topmost", {AppBarError::WindowMove{"busy"}});
  EXPECT_EQ(rig.bar->end_resize().error().display_text(), "Window move failed: busy");
  EXPECT_TRUE(rig.bar->resize_mode());
  // The failed end has used up the held-back width but kept the mode, so the caller can end the
  // drag again.
  EXPECT_FALSE(rig.bar->pending_width());
  EXPECT_TRUE(rig.bar->end_resize().ok());
}

TEST(AppBarResize, UndockEndsADragCutShort) {
  BarRig rig;
  ASSERT_TRUE(rig.bar->toggle(kHwnd, std::nullopt).ok());
  ASSERT_TRUE(rig.bar->begin_resize().ok());
  ASSERT_TRUE(rig.bar->update_resize(400).ok());
  // The clock has not moved since 400 was applied, which is why 500 waits.
  ASSERT_TRUE(rig.bar->update_resize(500).ok());  // held back, then the sidebar is hidden
  ASSERT_EQ(said(rig.bar->toggle(kHwnd, std::nullopt)), "false");
  EXPECT_FALSE(rig.bar->resize_mode());
  EXPECT_FALSE(rig.bar->pending_width());
  ASSERT_TRUE(rig.bar->toggle(kHwnd, std::nullopt).ok());
  // A mode left over from the first drag would make this fail as already in resize mode.
  EXPECT_TRUE(rig.bar->begin_resize().ok());
  // Docking measures the window anew, and undocking had put it back to 380, so the applied 400 is
  // gone as well.
  EXPECT_EQ(rig.bar->width(), 380u);  // the held-back 500 was dropped, not applied on redock
}

TEST(AppBarExit, ReleasesTheStripOfADockedBar) {
  BarRig rig;
  rig.bar->release_on_exit();
  // Releasing an undocked bar makes no backend call, so an exit without a docked sidebar is
  // harmless.
  EXPECT_TRUE(rig.sim->log().empty());
  ASSERT_TRUE(rig.bar->toggle(kHwnd, std::nullopt).ok());
  rig.bar->release_on_exit();
  EXPECT_FALSE(rig.bar->registered());
  EXPECT_FALSE(rig.sim->registered(kHwnd));
  EXPECT_FALSE(rig.sim->reserved(kHwnd));
}

}  // namespace
}  // namespace drovelith::app
