#pragma once
// The tray on Windows: one notification-area icon (Shell_NotifyIconW) owned by a hidden message
// window, with its 16 x 16 icon, its tooltip and a popup menu of its entries in order.
//
// Clicks: the left button's press and release are reported as TrayClick::LeftDown and LeftUp, the
// other buttons' releases and double clicks as Other; after a left or right release the menu pops
// up at the pointer, and a chosen entry reports its id. When the notification area is recreated
// (Explorer restarting) the icon is added again.
//
// Thread-safety: create() on the thread whose message loop serves the program's windows (the main
// thread); the handlers run there. The facility must outlive that loop's last message.

#include <memory>

#include "shell/plugins.hpp"

namespace drovelith::shell::windows {

struct Win32TrayOptions {
  // Whether a click pops up the menu; off for tests, which cannot answer the menu's modal loop.
  bool popup_menu = true;
};

std::shared_ptr<Tray> make_win32_tray(Win32TrayOptions options = {});

// The class name of the tray's message window (for tests that send it the shell's messages).
inline constexpr wchar_t kTrayWindowClass[] = L"DrovelithTrayWindow";
// The message the notification area sends the window for the icon's mouse events.
inline constexpr unsigned kTrayCallbackMessage = 0x8000 + 1;  // WM_APP + 1

}  // namespace drovelith::shell::windows
