// The EWMH dock against a real window manager: openbox on the private display of
// scripts/run-with-display.sh. A docked strip must shrink the work area the manager publishes
// (_NET_WORKAREA) by its width, on the right and on the left, and giving it back (undocking, the
// release at exit, the window going away) must restore the whole screen.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/appbar.hpp"
#include "tests/support/x11_dock_fixture.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace drovelith::platform {
namespace {

using Area = testing::X11DockFixture::Area;

class DockOnX11 : public testing::X11DockFixture {
 protected:
  void SetUp() override {
    X11DockFixture::SetUp();
    backend_ = make_system_appbar_backend();
  }

  // The record's dock: register, reserve the strip of `width` on `side`, move the window into it.
  void dock(DockSide side, std::int32_t width) {
    auto monitor = backend_->monitor_info(window_);
    ASSERT_TRUE(monitor.ok());
    const ScreenRect& m = monitor->rect;
    const ScreenRect strip = side == DockSide::Right ? ScreenRect{m.right - width, m.top, m.right, m.bottom}
                                                     : ScreenRect{m.left, m.top, m.left + width, m.bottom};
    ASSERT_TRUE(backend_->register_bar(window_).ok());
    auto allowed = backend_->query_pos(window_, side, strip);
    ASSERT_TRUE(allowed.ok());
    auto granted = backend_->set_pos(window_, side, *allowed);
    ASSERT_TRUE(granted.ok());
    ASSERT_TRUE(backend_->move_topmost(window_, *granted).ok());
  }

  std::unique_ptr<AppBarBackend> backend_;
};

TEST_F(DockOnX11, MonitorAndWindowRectangle) {
  auto monitor = backend_->monitor_info(window_);
  ASSERT_TRUE(monitor.ok());
  EXPECT_EQ(*monitor, (MonitorGeometry{{0, 0, 1920, 1080}, 1920, 1080}));
  EXPECT_EQ(full_, (Area{0, 0, 1920, 1080}));
  auto rect = backend_->window_rect(window_);
  ASSERT_TRUE(rect.ok());
  EXPECT_EQ(rect->width, 380);
  EXPECT_EQ(rect->height, 800);
}

TEST_F(DockOnX11, RightStripShrinksTheWorkAreaUntilUndocked) {
  dock(DockSide::Right, 320);
  EXPECT_TRUE(wait_for([] { return work_area() == Area{0, 0, 1600, 1080}; })) << "work area " << work_area().value_or(Area{})[2];
  EXPECT_TRUE(wait_for([this] {
    auto r = backend_->window_rect(window_);
    return r && *r == WindowRect{1600, 0, 320, 1080};
  })) << [this] {
    auto r = backend_->window_rect(window_);
    return r ? std::to_string(r->x) + "," + std::to_string(r->y) + " " + std::to_string(r->width) + "x" +
                   std::to_string(r->height)
             : std::string("unreadable");
  }();
  ASSERT_TRUE(backend_->unregister(window_).ok());
  ASSERT_TRUE(backend_->move_not_topmost(window_, 100, 100, 380, 800).ok());
  EXPECT_TRUE(wait_for([] { return work_area() == full_; }));
}

TEST_F(DockOnX11, LeftStripShrinksTheWorkAreaUntilUndocked) {
  dock(DockSide::Left, 400);
  EXPECT_TRUE(wait_for([] { return work_area() == Area{400, 0, 1520, 1080}; }));
  ASSERT_TRUE(backend_->unregister(window_).ok());
  EXPECT_TRUE(wait_for([] { return work_area() == full_; }));
}

TEST_F(DockOnX11, NewWidthMovesTheStrip) {
  dock(DockSide::Right, 320);
  ASSERT_TRUE(wait_for([] { return work_area() == Area{0, 0, 1600, 1080}; }));
  ASSERT_TRUE(backend_->set_pos(window_, DockSide::Right, {1420, 0, 1920, 1080}).ok());
  EXPECT_TRUE(wait_for([] { return work_area() == Area{0, 0, 1420, 1080}; }));
  ASSERT_TRUE(backend_->unregister(window_).ok());
}

// The window closing with the program (TearDown destroys it) gives the strip back too.
TEST_F(DockOnX11, GoneWindowGivesTheStripBack) {
  dock(DockSide::Left, 320);
  EXPECT_TRUE(wait_for([] { return work_area() == Area{320, 0, 1600, 1080}; }));
}

}  // namespace
}  // namespace drovelith::platform
