// The sidebar as a Windows application desktop toolbar: thin, stateless wrappers of the shell's
// AppBar messages, window placement, monitor and DWM calls. The one piece of state is the style a
// window had before its resizable frame was stripped, kept in a single process-wide slot (only one
// window, the sidebar, is ever docked).
#include "platform/appbar.hpp"

#include <windows.h>
#include <shellapi.h>
#include <dwmapi.h>

#include <atomic>
#include <string>

namespace drovelith::platform {
namespace {

constexpr UINT kAppBarCallbackMessage = WM_USER + 1;
constexpr DWORD kWindowCornerPreference = 33;  // DWMWA_WINDOW_CORNER_PREFERENCE
constexpr DWORD kCornerDoNotRound = 1;
constexpr DWORD kCornerRound = 2;
constexpr UINT kFrameChangedOnly = SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED;

std::atomic<LONG_PTR> saved_style{0};

HWND handle_of(NativeWindow hwnd) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(hwnd)); }

// The system's text for `code`, with the code itself.
std::string error_text(DWORD code) {
  char* buffer = nullptr;
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
  std::string text(buffer ? buffer : "", n);
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
  char code_text[32];
  wsprintfA(code_text, "0x%08lX", static_cast<unsigned long>(code));
  return text.empty() ? std::string("error ") + code_text : text + " (" + code_text + ")";
}

std::string last_error_text() { return error_text(static_cast<DWORD>(HRESULT_FROM_WIN32(GetLastError()))); }

APPBARDATA bar_data(HWND w, UINT callback, DockSide side, const ScreenRect& r) {
  APPBARDATA data{};
  data.cbSize = sizeof(APPBARDATA);
  data.hWnd = w;
  data.uCallbackMessage = callback;
  data.uEdge = static_cast<UINT>(side) * 2;
  data.rc = RECT{r.left, r.top, r.right, r.bottom};
  return data;
}

class Win32AppBarBackend final : public AppBarBackend {
 public:
  AppBarOutcome register_bar(NativeWindow hwnd) override {
    APPBARDATA data = bar_data(handle_of(hwnd), kAppBarCallbackMessage, DockSide::Left, {});
    if (SHAppBarMessage(ABM_NEW, &data) == 0) {
      return Err{AppBarError{AppBarError::RegistrationFailed{"SHAppBarMessage ABM_NEW returned 0"}}};
    }
    return {};
  }

  AppBarOutcome unregister(NativeWindow hwnd) override {
    APPBARDATA data = bar_data(handle_of(hwnd), 0, DockSide::Left, {});
    (void)SHAppBarMessage(ABM_REMOVE, &data);
    return {};
  }

  Result<ScreenRect, AppBarError> query_pos(NativeWindow hwnd, DockSide side, ScreenRect proposed) override {
    return exchange(ABM_QUERYPOS, hwnd, side, proposed);
  }

  Result<ScreenRect, AppBarError> set_pos(NativeWindow hwnd, DockSide side, ScreenRect rect) override {
    return exchange(ABM_SETPOS, hwnd, side, rect);
  }

  AppBarOutcome move_topmost(NativeWindow hwnd, ScreenRect r) override {
    if (!SetWindowPos(handle_of(hwnd), HWND_TOPMOST, r.left, r.top, r.right - r.left, r.bottom - r.top,
                      SWP_NOACTIVATE | SWP_FRAMECHANGED)) {
      return Err{AppBarError{AppBarError::WindowMove{"SetWindowPos failed: " + last_error_text()}}};
    }
    return {};
  }

  Result<MonitorGeometry, AppBarError> monitor_info(NativeWindow hwnd) override {
    HMONITOR monitor = MonitorFromWindow(handle_of(hwnd), MONITOR_DEFAULTTONEAREST);
    MONITORINFO info{};
    info.cbSize = sizeof(MONITORINFO);
    if (!GetMonitorInfoW(monitor, &info)) {
      return Err{AppBarError{AppBarError::MonitorInfo{"GetMonitorInfoW returned FALSE"}}};
    }
    const RECT& m = info.rcMonitor;
    return MonitorGeometry{{m.left, m.top, m.right, m.bottom}, m.right - m.left, m.bottom - m.top};
  }

  AppBarOutcome set_rounded_corners(NativeWindow hwnd, bool on) override {
    const DWORD value = on ? kCornerRound : kCornerDoNotRound;
    const HRESULT hr = DwmSetWindowAttribute(handle_of(hwnd), kWindowCornerPreference, &value, sizeof value);
    if (FAILED(hr)) {
      return Err{AppBarError{AppBarError::WindowsApi{"DwmSetWindowAttribute failed: " + error_text(static_cast<DWORD>(hr))}}};
    }
    return {};
  }

  AppBarOutcome strip_thick_frame(NativeWindow hwnd, bool strip) override {
    HWND w = handle_of(hwnd);
    const LONG_PTR style = GetWindowLongPtrW(w, GWL_STYLE);
    if (strip) {
      saved_style.exchange(style);
      SetWindowLongPtrW(w, GWL_STYLE, style & ~static_cast<LONG_PTR>(WS_THICKFRAME));
    } else if (const LONG_PTR old = saved_style.load(); old != 0) {
      SetWindowLongPtrW(w, GWL_STYLE, old);
    }
    (void)SetWindowPos(w, nullptr, 0, 0, 0, 0, kFrameChangedOnly);
    return {};
  }

  Result<WindowRect, AppBarError> window_rect(NativeWindow hwnd) override {
    RECT r{};
    if (!GetWindowRect(handle_of(hwnd), &r)) {
      return Err{AppBarError{AppBarError::WindowsApi{"GetWindowRect: " + last_error_text()}}};
    }
    return WindowRect{r.left, r.top, r.right - r.left, r.bottom - r.top};
  }

  AppBarOutcome move_not_topmost(NativeWindow hwnd, std::int32_t x, std::int32_t y, std::int32_t width,
                                 std::int32_t height) override {
    if (!SetWindowPos(handle_of(hwnd), HWND_NOTOPMOST, x, y, width, height, SWP_NOACTIVATE | SWP_FRAMECHANGED)) {
      return Err{AppBarError{AppBarError::WindowMove{"MoveWindow: " + last_error_text()}}};
    }
    return {};
  }

  FrameInsets frame_insets(NativeWindow hwnd) override {
    RECT w{}, f{};
    if (!GetWindowRect(handle_of(hwnd), &w)) return {};
    if (FAILED(DwmGetWindowAttribute(handle_of(hwnd), DWMWA_EXTENDED_FRAME_BOUNDS, &f, sizeof f))) return {};
    return FrameInsets{f.left - w.left, f.top - w.top, w.right - f.right, w.bottom - f.bottom};
  }

  ScreenRect frame_thickness(NativeWindow hwnd) override {
    HWND w = handle_of(hwnd);
    const DWORD style = static_cast<DWORD>(GetWindowLongW(w, GWL_STYLE));
    const DWORD ex_style = static_cast<DWORD>(GetWindowLongW(w, GWL_EXSTYLE));
    RECT r{};
    if (!AdjustWindowRectEx(&r, style, FALSE, ex_style)) return {};
    return ScreenRect{r.left, r.top, r.right, r.bottom};
  }

 private:
  // The toolbar messages whose answer is the rectangle as the system left it; the message's own
  // result is never looked at.
  Result<ScreenRect, AppBarError> exchange(DWORD message, NativeWindow hwnd, DockSide side, ScreenRect rect) {
    APPBARDATA data = bar_data(handle_of(hwnd), 0, side, rect);
    (void)SHAppBarMessage(message, &data);
    return ScreenRect{data.rc.left, data.rc.top, data.rc.right, data.rc.bottom};
  }
};

}  // namespace

std::unique_ptr<AppBarBackend> make_system_appbar_backend() { return std::make_unique<Win32AppBarBackend>(); }

WindowFrame read_window_frame(NativeWindow hwnd) {
  HWND w = handle_of(hwnd);
  WindowFrame f;
  RECT r{};
  if (GetWindowRect(w, &r)) f.window = {r.left, r.top, r.right, r.bottom};
  RECT c{};
  if (GetClientRect(w, &c)) f.client = {c.left, c.top, c.right, c.bottom};
  RECT b{};
  if (SUCCEEDED(DwmGetWindowAttribute(w, DWMWA_EXTENDED_FRAME_BOUNDS, &b, sizeof b))) {
    f.frame_bounds = {b.left, b.top, b.right, b.bottom};
  }
  f.style = static_cast<std::uint32_t>(GetWindowLongW(w, GWL_STYLE));
  f.ex_style = static_cast<std::uint32_t>(GetWindowLongW(w, GWL_EXSTYLE));
  return f;
}

}  // namespace drovelith::platform
