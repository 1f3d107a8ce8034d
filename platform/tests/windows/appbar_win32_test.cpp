// The Windows toolbar calls on a real top-level window, under wine or on Windows. Wine keeps no
// space for toolbars, so the strip itself is not checked: the calls' answers and what they do to
// the window (placement, top-most band, frame style) are. Without an X display, wine makes windows
// through its display-less driver (scripts/run-windows-tests.sh chooses it for the prefix).
#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <string>

#include "platform/appbar.hpp"

namespace drovelith::platform {
namespace {

// Drives the toolbar backend against a real window and checks both what the calls answer and what
// Win32 itself then reports about the window. The fixture makes a new window and backend for each
// case and keeps the handle twice, as an HWND for direct Win32 reads and as the integer form the
// backend takes. Docking runs as a chain: register, query, set, then move, with the rectangle from
// one step passed to the next. The other cases cover the sizing frame, the plain reads and a
// window that is already destroyed.
class Win32Dock : public ::testing::Test {
 protected:
  void SetUp() override {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"DrovelithDockTest";
    RegisterClassW(&wc);  // a second registration fails harmlessly
    window_ = CreateWindowExW(0, L"DrovelithDockTest", L"dock", WS_OVERLAPPEDWINDOW, 100, 100, 380, 500, nullptr,
                              nullptr, wc.hInstance, nullptr);
    // A fatal failure here skips the test body but TearDown still runs, which is one reason it
    // checks the handle for null.
    ASSERT_NE(window_, nullptr);
    ShowWindow(window_, SW_SHOWNOACTIVATE);
    backend_ = make_system_appbar_backend();
    hwnd_ = static_cast<NativeWindow>(reinterpret_cast<std::uintptr_t>(window_));
  }
  void TearDown() override {
    if (window_) DestroyWindow(window_);
  }

  RECT rect() const {
    RECT r{};
    GetWindowRect(window_, &r);
    return r;
  }
  bool topmost() const { return (GetWindowLongW(window_, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0; }
  bool thick() const { return (GetWindowLongW(window_, GWL_STYLE) & WS_THICKFRAME) != 0; }

  HWND window_ = nullptr;
  NativeWindow hwnd_ = 0;
  std::unique_ptr<AppBarBackend> backend_;
};

TEST_F(Win32Dock, DockSequenceMovesTheWindowAndBack) {
  auto monitor = backend_->monitor_info(hwnd_);
  ASSERT_TRUE(monitor.ok()) << monitor.error().display_text();
  EXPECT_EQ(monitor->width, monitor->rect.right - monitor->rect.left);
  EXPECT_GT(monitor->width, 0);
  // A strip 320 pixels wide along the right edge, at full monitor height: on a monitor spanning 0
  // to 1920 it runs from 1600 to 1920.
  const ScreenRect strip{monitor->rect.right - 320, monitor->rect.top, monitor->rect.right, monitor->rect.bottom};

  ASSERT_TRUE(backend_->register_bar(hwnd_).ok());
  auto allowed = backend_->query_pos(hwnd_, DockSide::Right, strip);
  ASSERT_TRUE(allowed.ok());
  // Passes on the rectangle the query answered, not the one first asked for, because the system
  // may adjust a proposed strip.
  auto granted = backend_->set_pos(hwnd_, DockSide::Right, *allowed);
  ASSERT_TRUE(granted.ok());
  ASSERT_TRUE(backend_->move_topmost(hwnd_, *granted).ok());
  const RECT docked = rect();
  EXPECT_EQ((ScreenRect{docked.left, docked.top, docked.right, docked.bottom}), *granted);
  EXPECT_TRUE(topmost());

  ASSERT_TRUE(backend_->unregister(hwnd_).ok());
  // This call takes position and size, while move_topmost takes edges: 100, 100, 380, 500 puts the
  // right edge at 480 and the bottom at 600.
  ASSERT_TRUE(backend_->move_not_topmost(hwnd_, 100, 100, 380, 500).ok());
  EXPECT_FALSE(topmost());
  auto back = backend_->window_rect(hwnd_);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, (WindowRect{100, 100, 380, 500}));
}

TEST_F(Win32Dock, FrameStripAndRestore) {
  ASSERT_TRUE(thick());
  ASSERT_TRUE(backend_->strip_thick_frame(hwnd_, true).ok());
  EXPECT_FALSE(thick());
  ASSERT_TRUE(backend_->strip_thick_frame(hwnd_, false).ok());
  EXPECT_TRUE(thick());
  // Stripping twice remembers the stripped style, so the restore keeps it stripped.
  ASSERT_TRUE(backend_->strip_thick_frame(hwnd_, true).ok());
  ASSERT_TRUE(backend_->strip_thick_frame(hwnd_, true).ok());
  ASSERT_TRUE(backend_->strip_thick_frame(hwnd_, false).ok());
  EXPECT_FALSE(thick());
}

TEST_F(Win32Dock, ReadsThatNeverFailAndCorners) {
  const FrameInsets insets = backend_->frame_insets(hwnd_);
  EXPECT_GE(insets.left, 0);
  (void)backend_->frame_thickness(hwnd_);
  auto corners = backend_->set_rounded_corners(hwnd_, false);
  // Either outcome passes, but a refusal must begin with this text; rfind from position 0 matches
  // only a prefix.
  if (!corners) {
    EXPECT_EQ(corners.error().display_text().rfind("Windows API error: DwmSetWindowAttribute failed: ", 0), 0u);
  }
  const WindowFrame frame = read_window_frame(hwnd_);
  const RECT r = rect();
  EXPECT_EQ(frame.window, (ScreenRect{r.left, r.top, r.right, r.bottom}));
  // WS_CAPTION is made of two bits, so this passes if either one is set.
  EXPECT_NE(frame.style & WS_CAPTION, 0u);
}

TEST_F(Win32Dock, FailuresOnAGoneWindow) {
  DestroyWindow(window_);
  // Keeps TearDown from destroying the window a second time; hwnd_ still holds the old value for
  // the calls below.
  window_ = nullptr;
  auto rect = backend_->window_rect(hwnd_);
  ASSERT_FALSE(rect.ok());
  EXPECT_EQ(rect.error().display_text().rfind("Windows API error: GetWindowRect: ", 0), 0u) << rect.error().display_text();
  auto moved = backend_->move_topmost(hwnd_, {0, 0, 10, 10});
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().display_text().rfind("Window move failed: SetWindowPos failed: ", 0), 0u);
  auto back = backend_->move_not_topmost(hwnd_, 0, 0, 10, 10);
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error().display_text().rfind("Window move failed: MoveWindow: ", 0), 0u);
  EXPECT_EQ(backend_->frame_insets(hwnd_), FrameInsets{});
  EXPECT_TRUE(backend_->unregister(hwnd_).ok());
}

}  // namespace
}  // namespace drovelith::platform
