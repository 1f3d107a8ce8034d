// The EWMH dock against a real window manager: openbox on the private display of
// scripts/run-with-display.sh. A docked strip must shrink the work area the manager publishes
// (_NET_WORKAREA) by its width, on the right and on the left, and giving it back (undocking, the
// release at exit, the window going away) must restore the whole screen.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// Two monitors side by side on the one screen (xrandr --setmonitor), taken away again after the
// case. A strut is a distance from the screen's outer edge: a strip at the edge between the two
// reserves nothing (its strut would take the whole monitor beyond it), while one at an outer edge
// still does. The bar stays above an ordinary window that was raised over it after docking.
class DockOnTwoMonitors : public DockOnX11 {
 protected:
  void SetUp() override {
    ASSERT_EQ(std::system("xrandr --setmonitor left 960/254x1080/286+0+0 screen >/dev/null && "
                          "xrandr --setmonitor right 960/254x1080/286+960+0 none >/dev/null"),
              0);
    DockOnX11::SetUp();
    ASSERT_TRUE(wait_for([this] {
      auto m = backend_->monitor_info(window_);
      return m && m->width == 960;
    }));
  }
  void TearDown() override {
    if (other_) XDestroyWindow(display_, other_);
    (void)std::system("xrandr --delmonitor left >/dev/null 2>&1; xrandr --delmonitor right >/dev/null 2>&1");
    DockOnX11::TearDown();
  }

  bool has_strut() {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool found = XGetWindowProperty(display_, window_, XInternAtom(display_, "_NET_WM_STRUT_PARTIAL", False), 0,
                                          12, False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
                       data && count > 0;
    if (data) XFree(data);
    return found;
  }

  // The managed windows from the bottom up, as the window manager stacks them.
  static std::vector<Window> stacking() {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<Window> out;
    if (XGetWindowProperty(display_, DefaultRootWindow(display_),
                           XInternAtom(display_, "_NET_CLIENT_LIST_STACKING", False), 0, 64, False, XA_WINDOW, &type,
                           &format, &count, &after, &data) == Success &&
        data) {
      const auto* v = reinterpret_cast<const unsigned long*>(data);
      out.assign(v, v + count);
    }
    if (data) XFree(data);
    return out;
  }
  static bool above(Window top, Window bottom) {
    const auto order = stacking();
    const auto t = std::find(order.begin(), order.end(), top), b = std::find(order.begin(), order.end(), bottom);
    return t != order.end() && b != order.end() && t > b;
  }

  // An ordinary window over the whole left monitor, raised and activated as a user's click does.
  void raise_other_on_left() {
    XSetWindowAttributes attributes{};
    other_ = XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, 960, 1080, 0, CopyFromParent, InputOutput,
                           CopyFromParent, 0, &attributes);
    XMapRaised(display_, other_);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = other_;
    e.xclient.message_type = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // from a pager: the manager does as asked
    XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XSync(display_, False);
  }

  Window other_ = 0;
};

TEST_F(DockOnTwoMonitors, AStripBetweenTheMonitorsReservesNothingAndStaysOnTop) {
  struct Row {
    const char* where;
    int x;  // the window's place before docking
    DockSide side;
    WindowRect docked;
    Area work_area;
  };
  const Row rows[] = {
      {"left monitor, right (inner) edge", 100, DockSide::Right, {640, 0, 320, 1080}, {0, 0, 1920, 1080}},
      {"right monitor, left (inner) edge", 1200, DockSide::Left, {960, 0, 320, 1080}, {0, 0, 1920, 1080}},
      {"right monitor, right (outer) edge", 1200, DockSide::Right, {1600, 0, 320, 1080}, {0, 0, 1600, 1080}},
      {"left monitor, left (outer) edge", 100, DockSide::Left, {0, 0, 320, 1080}, {320, 0, 1600, 1080}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.where);
    // Asked again until done: the manager may still be busy with the undocking before.
    ASSERT_TRUE(wait_for([&] {
      auto rect = backend_->window_rect(window_);
      if (rect && rect->x == r.x) return true;
      XMoveWindow(display_, window_, r.x, 100);
      XSync(display_, False);
      return false;
    }));
    dock(r.side, 320);
    EXPECT_TRUE(wait_for([&] {
      auto rect = backend_->window_rect(window_);
      return rect && *rect == r.docked;
    }));
    EXPECT_TRUE(wait_for([&] { return work_area() == r.work_area; })) << "work area " << work_area().value_or(Area{})[0]
                                                                      << "+" << work_area().value_or(Area{})[2];
    EXPECT_EQ(has_strut(), r.work_area != full_);
    ASSERT_TRUE(backend_->unregister(window_).ok());
    ASSERT_TRUE(backend_->move_not_topmost(window_, 100, 100, 380, 800).ok());
    EXPECT_TRUE(wait_for([] { return work_area() == full_; }));
  }

  // Docked at the inner edge, under a window raised over the left monitor afterwards.
  dock(DockSide::Right, 320);
  raise_other_on_left();
  EXPECT_TRUE(wait_for([this] { return above(window_, other_); })) << "the bar went under the other window";
  ASSERT_TRUE(backend_->unregister(window_).ok());
}

}  // namespace
}  // namespace drovelith::platform
