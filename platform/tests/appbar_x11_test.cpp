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

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace drovelith::platform {
namespace {

using Area = std::array<long, 4>;  // x, y, width, height

class DockOnX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr) << "no X display";
    XSelectInput(display_, DefaultRootWindow(display_), PropertyChangeMask);
    wm_ = fork();
    if (wm_ == 0) {
      execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(wm_, 0);
    ASSERT_TRUE(wait_for([] { return work_area().has_value(); })) << "openbox published no work area";
    full_ = *work_area();
  }
  static void TearDownTestSuite() {
    if (wm_ > 0) {
      kill(wm_, SIGTERM);
      waitpid(wm_, nullptr, 0);
    }
    if (display_) XCloseDisplay(display_);
  }

  void SetUp() override {
    XSetWindowAttributes attributes{};
    window_ = XCreateWindow(display_, DefaultRootWindow(display_), 100, 100, 380, 800, 0, CopyFromParent, InputOutput,
                            CopyFromParent, 0, &attributes);
    // Frameless, as the sidebar's window is: the manager draws no decorations around it.
    long motif[5] = {2, 0, 0, 0, 0};  // flags: decorations; decorations: none
    const Atom hints = XInternAtom(display_, "_MOTIF_WM_HINTS", False);
    XChangeProperty(display_, window_, hints, hints, 32, PropModeReplace, reinterpret_cast<unsigned char*>(motif), 5);
    // The first map may reach a manager that is still starting; ask again until it is shown.
    ASSERT_TRUE(wait_for([this] {
      if (viewable()) return true;
      XMapWindow(display_, window_);
      XSync(display_, False);
      return false;
    }));
    backend_ = make_system_appbar_backend();
  }
  void TearDown() override {
    if (window_) XDestroyWindow(display_, window_);
    XSync(display_, False);
    EXPECT_TRUE(wait_for([] { return work_area() == full_; }));
  }

  static std::optional<Area> work_area() {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<Area> area;
    if (XGetWindowProperty(display_, DefaultRootWindow(display_), XInternAtom(display_, "_NET_WORKAREA", False), 0, 4,
                           False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        data && count >= 4) {
      const long* v = reinterpret_cast<const long*>(data);
      area = Area{v[0], v[1], v[2], v[3]};
    }
    if (data) XFree(data);
    return area;
  }

  // Waits (at most 10 s) for `done`, woken by the root window's property changes.
  template <class F>
  static bool wait_for(F done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      while (XPending(display_)) {
        XEvent e;
        XNextEvent(display_, &e);
      }
      if (done()) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      // Wake at least every 50 ms: the window's own state is read, not announced to us.
      (void)poll(&fd, 1, static_cast<int>(std::min<long>(left.count(), 50)));
    }
  }

  bool viewable() {
    XWindowAttributes a{};
    return XGetWindowAttributes(display_, window_, &a) && a.map_state == IsViewable;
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

  static inline Display* display_ = nullptr;
  static inline pid_t wm_ = -1;
  static inline Area full_{};
  Window window_ = 0;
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
