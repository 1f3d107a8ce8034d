// The Windows tray under wine: the icon goes to the notification area, and the shell's messages to
// the tray window come back as clicks and menu choices.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "shell/windows/win32_tray.hpp"

namespace drovelith::shell::windows {
namespace {

TEST(Win32Tray, ClicksAndMenuChoicesReachTheHandlers) {
  TraySpec spec;
  spec.tooltip = "Drovelith AI";
  spec.menu = {{"show_floatingball", "显示悬浮球"}, {"open_settings", "设置"}, {"quit", "退出应用"}};
  spec.icon_rgba.assign(16 * 16 * 4, 0xFF);
  std::vector<std::string> events;
  auto tray = make_win32_tray({.popup_menu = false});
  auto created = tray->create(
      spec,
      [&](TrayClick c) {
        events.push_back(c == TrayClick::LeftUp ? "left-up" : c == TrayClick::LeftDown ? "left-down" : "other");
      },
      [&](std::string_view id) { events.push_back("menu " + std::string(id)); });
  if (!created) {
    // Without a notification area the facility refuses, and owns no window afterwards.
    EXPECT_EQ(created.error(), "the notification area refused the icon");
    EXPECT_EQ(FindWindowExW(HWND_MESSAGE, nullptr, kTrayWindowClass, nullptr), nullptr);
    GTEST_SKIP() << "the desktop has no notification area that takes icons (wine without a display)";
  }
  EXPECT_FALSE(tray->create(spec, nullptr, nullptr));
  HWND window = FindWindowExW(HWND_MESSAGE, nullptr, kTrayWindowClass, nullptr);
  ASSERT_NE(window, nullptr);
  for (UINT mouse : {WM_MOUSEMOVE, WM_LBUTTONDOWN, WM_LBUTTONUP, WM_RBUTTONUP, WM_LBUTTONDBLCLK}) {
    SendMessageW(window, kTrayCallbackMessage, 1, mouse);
  }
  for (WPARAM id : {2, 3, 4, 0}) SendMessageW(window, WM_COMMAND, MAKEWPARAM(id, 0), 0);
  EXPECT_EQ(events, (std::vector<std::string>{"left-down", "left-up", "other", "other", "menu open_settings",
                                              "menu quit"}));
  tray.reset();
  EXPECT_EQ(FindWindowExW(HWND_MESSAGE, nullptr, kTrayWindowClass, nullptr), nullptr);
}

TEST(Win32Tray, AnEmptyIconIsRefused) {
  auto tray = make_win32_tray({.popup_menu = false});
  TraySpec spec;  // no icon pixels
  EXPECT_EQ(tray->create(spec, nullptr, nullptr).error(), "cannot make the tray icon");
}

}  // namespace
}  // namespace drovelith::shell::windows
