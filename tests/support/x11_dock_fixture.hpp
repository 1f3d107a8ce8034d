#pragma once
// A real window manager on the private display of scripts/run-with-display.sh, for the suites that
// dock a window: openbox is started once per suite, and each case gets a frameless, mapped
// 380 x 800 window, as the sidebar's is. The work area the manager publishes (_NET_WORKAREA) is
// what a docked strip must shrink; every case must leave it whole (checked when the case ends).
//
// Thread-safety: the display connection belongs to the test's thread.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace drovelith::testing {

class X11DockFixture : public ::testing::Test {
 public:
  using Area = std::array<long, 4>;  // x, y, width, height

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
    display_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(display_, nullptr);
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

  // Waits (at most 10 s) for `done`, woken by the root window's property changes and every 50 ms
  // (the window's own state is read, not announced to us).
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
      (void)poll(&fd, 1, static_cast<int>(std::min<long>(left.count(), 50)));
    }
  }

  bool viewable() {
    XWindowAttributes a{};
    return XGetWindowAttributes(display_, window_, &a) && a.map_state == IsViewable;
  }

  static inline Display* display_ = nullptr;
  static inline pid_t wm_ = -1;
  static inline Area full_{};
  Window window_ = 0;
};

}  // namespace drovelith::testing
