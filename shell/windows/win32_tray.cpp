/*
 * Puts one icon in the notification area and turns the mouse messages it sends back into callbacks
 * and menu choices. Creation builds a message-only window first, then the icon image and the menu,
 * and registers the icon last, because registration needs the window handle and the image. The
 * window carries a pointer to its tray object, so the static window procedure can forward messages
 * to the member handler. A failure after the window exists, like destruction, goes through one
 * release routine that undoes whatever was built.
 */
#include "shell/windows/win32_tray.hpp"

#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <cwchar>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace drovelith::shell::windows {
namespace {

// Converts in two passes: the first call only measures, the second fills. The two UTF-8 bytes of
// "é", for instance, give n = 1 and a one-character string. Empty input returns early because the
// API fails on a zero length, and a failed measurement also yields an empty string.
std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// A 16 x 16 icon from top-down RGBA rows.
HICON icon_from_rgba(const std::vector<std::uint8_t>& rgba) {
  constexpr int side = 16;
  // Exactly 16 * 16 * 4 = 1024 bytes are accepted, which keeps the copy loop inside both buffers.
  if (rgba.size() != static_cast<std::size_t>(side * side * 4)) return nullptr;
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof(header);
  header.bV5Width = side;
  header.bV5Height = -side;  // top-down
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP color = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (!color) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  // The masks above put blue in the lowest byte, so red and blue swap places: RGBA 10, 20, 30, 255
  // is stored as 30, 20, 10, 255.
  for (std::size_t i = 0; i < rgba.size(); i += 4) {  // BGRA in memory
    out[i] = rgba[i + 2];
    out[i + 1] = rgba[i + 1];
    out[i + 2] = rgba[i];
    out[i + 3] = rgba[i + 3];
  }
  HBITMAP mask = CreateBitmap(side, side, 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = mask;
  info.hbmColor = color;
  HICON icon = mask ? CreateIconIndirect(&info) : nullptr;
  // CreateIconIndirect copies both bitmaps, so they are deleted here whether or not it succeeded.
  // The caller owns the returned icon.
  if (mask) DeleteObject(mask);
  DeleteObject(color);
  return icon;
}

// Owns the window, icon and menu handles. Copying is disabled because a copy would destroy them
// twice and the window stores this object's address.
class Win32Tray final : public Tray {
 public:
  explicit Win32Tray(Win32TrayOptions options) : options_(options) {}
  Win32Tray(const Win32Tray&) = delete;
  Win32Tray& operator=(const Win32Tray&) = delete;

  ~Win32Tray() override { release(); }

  Result<void, std::string> create(TraySpec spec, std::function<void(TrayClick)> on_icon,
                                   std::function<void(std::string_view)> on_menu) override {
    if (window_) return Err{std::string("the tray is already shown")};
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &Win32Tray::window_proc;
    wc.hInstance = instance;
    wc.lpszClassName = kTrayWindowClass;
    // The class is never unregistered here, so a later tray in the same process finds it already
    // present and can use it.
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return Err{"cannot register the tray window class: error " + std::to_string(GetLastError())};
    }
    spec_ = std::move(spec);
    on_icon_ = std::move(on_icon);
    on_menu_ = std::move(on_menu);
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    window_ = CreateWindowExW(0, kTrayWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, this);
    if (!window_) return Err{"cannot create the tray window: error " + std::to_string(GetLastError())};
    icon_ = icon_from_rgba(spec_.icon_rgba);
    if (!icon_) {
      release();
      return Err{std::string("cannot make the tray icon")};
    }
    menu_ = CreatePopupMenu();
    for (std::size_t i = 0; menu_ && i < spec_.menu.size(); ++i) {
      const std::wstring text = widen(spec_.menu[i].text);
      // Command ids are positions plus one, keeping 0 free for "no command"; handle() subtracts
      // the one again.
      if (!AppendMenuW(menu_, MF_STRING, static_cast<UINT_PTR>(i + 1), text.c_str())) {
        release();
        return Err{"cannot build the tray menu: error " + std::to_string(GetLastError())};
      }
    }
    if (!menu_) {
      release();
      return Err{std::string("cannot build the tray menu")};
    }
    if (!add_icon()) {
      release();
      return Err{std::string("the notification area refused the icon")};
    }
    return {};
  }

 private:
  bool add_icon() {
    NOTIFYICONDATAW data = icon_data();
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data.uCallbackMessage = kTrayCallbackMessage;
    data.hIcon = icon_;
    const std::wstring tip = widen(spec_.tooltip);
    // The structure starts zeroed and the last element is never written, so a tooltip that is too
    // long is cut but still terminated.
    std::wcsncpy(data.szTip, tip.c_str(), sizeof(data.szTip) / sizeof(data.szTip[0]) - 1);
    added_ = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
    return added_;
  }

  NOTIFYICONDATAW icon_data() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = window_;
    data.uID = 1;
    return data;
  }

  // The icon is removed while its window handle, part of its identity, is still valid. Each handle
  // is cleared once freed, so a repeated call does nothing and create() can be tried again after a
  // failure.
  void release() {
    if (added_) {
      NOTIFYICONDATAW data = icon_data();
      Shell_NotifyIconW(NIM_DELETE, &data);
      added_ = false;
    }
    if (window_) {
      // Detaches the object first, so messages sent during DestroyWindow get default handling
      // instead of reaching handle().
      SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
      DestroyWindow(window_);
      window_ = nullptr;
    }
    if (menu_) DestroyMenu(menu_), menu_ = nullptr;
    if (icon_) DestroyIcon(icon_), icon_ = nullptr;
  }

  void popup() {
    if (!options_.popup_menu) return;
    POINT at{};
    GetCursorPos(&at);
    SetForegroundWindow(window_);  // so that the menu closes when the user clicks elsewhere
    // Blocks in the menu's own message loop until it closes. The choice is not returned here but
    // arrives at handle() as WM_COMMAND.
    TrackPopupMenu(menu_, TPM_RIGHTBUTTON, at.x, at.y, 0, window_, nullptr);
    PostMessageW(window_, WM_NULL, 0, 0);
  }

  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == kTrayCallbackMessage) {
      switch (LOWORD(lparam)) {
        case WM_LBUTTONDOWN:
          if (on_icon_) on_icon_(TrayClick::LeftDown);
          break;
        case WM_LBUTTONUP:
          // The callback comes before popup(), which would otherwise delay it until the menu
          // closed.
          if (on_icon_) on_icon_(TrayClick::LeftUp);
          popup();
          break;
        case WM_RBUTTONUP:
          if (on_icon_) on_icon_(TrayClick::Other);
          popup();
          break;
        case WM_RBUTTONDOWN:
        case WM_MBUTTONDOWN:
        case WM_MBUTTONUP:
        case WM_LBUTTONDBLCLK:
        case WM_RBUTTONDBLCLK:
          if (on_icon_) on_icon_(TrayClick::Other);
          break;
        default:
          break;
      }
      return 0;
    }
    if (message == WM_COMMAND && HIWORD(wparam) == 0) {
      const std::size_t id = LOWORD(wparam);
      // The range check protects the index: with three entries, ids 1 to 3 map to 0 to 2 and
      // anything else is ignored.
      if (id >= 1 && id <= spec_.menu.size() && on_menu_) on_menu_(spec_.menu[id - 1].id);
      return 0;
    }
    // A failed registration leaves 0, which equals the WM_NULL that popup() posts; without the
    // first test that message would add the icon again.
    if (taskbar_created_ != 0 && message == taskbar_created_) {
      add_icon();
      return 0;
    }
    return DefWindowProcW(window_, message, wparam, lparam);
  }

  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Win32Tray*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // window_ is still null while CreateWindowExW runs, so creation messages get default handling
    // even after the pointer is stored.
    if (!self || !self->window_) return DefWindowProcW(window, message, wparam, lparam);
    return self->handle(message, wparam, lparam);
  }

  const Win32TrayOptions options_;
  HWND window_ = nullptr;
  HICON icon_ = nullptr;
  HMENU menu_ = nullptr;
  UINT taskbar_created_ = 0;
  bool added_ = false;
  TraySpec spec_;
  std::function<void(TrayClick)> on_icon_;
  std::function<void(std::string_view)> on_menu_;
};

}  // namespace

std::shared_ptr<Tray> make_win32_tray(Win32TrayOptions options) { return std::make_shared<Win32Tray>(options); }

}  // namespace drovelith::shell::windows
