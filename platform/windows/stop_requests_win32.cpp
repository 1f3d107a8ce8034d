// The system's requests to stop, on Windows; see the header.
#include "platform/stop_requests.hpp"

#include <future>
#include <mutex>
#include <utility>

namespace drovelith::platform {
namespace {

constexpr UINT kCloseWatchMessage = WM_APP + 1;

// What the window procedure and the console handler reach: the watch's callback while a watch
// exists. Never destroyed, as a console handler may still run while the process exits.
struct Armed {
  std::mutex mu;
  std::function<void()> on_stop;  // guarded by mu
  HANDLE released = nullptr;      // guarded by mu; the live watch's
};

Armed& armed() {
  static Armed* const state = new Armed;
  return *state;
}

// Asks the watch's owner to stop; false when no watch is armed.
bool ask_to_stop() {
  Armed& a = armed();
  std::lock_guard lock(a.mu);
  if (!a.on_stop) return false;
  a.on_stop();
  return true;
}

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return ask_to_stop() ? TRUE : FALSE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (!ask_to_stop()) return FALSE;
      // Returning ends the process with the system's code: wait instead for the program to exit
      // with its own, which ends this thread too.
      ::Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

LRESULT CALLBACK stop_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CLOSE:
      // Not destroyed here: the window lives as long as the watch, for a second request.
      ask_to_stop();
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wparam != FALSE && ask_to_stop()) {
        HANDLE released = nullptr;
        {
          Armed& a = armed();
          std::lock_guard lock(a.mu);
          released = a.released;
        }
        // The process may be ended once this returns: hold the system until the program stopped.
        if (released != nullptr) ::WaitForSingleObject(released, INFINITE);
      }
      return 0;
    case kCloseWatchMessage:
      ::DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    default:
      return ::DefWindowProcW(window, message, wparam, lparam);
  }
}

}  // namespace

StopRequestWatch::StopRequestWatch(std::function<void()> on_stop)
    : released_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  {
    Armed& a = armed();
    std::lock_guard lock(a.mu);
    a.on_stop = std::move(on_stop);
    a.released = released_;
  }
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
  // The window exists before the constructor returns, so that a stop asked right after is heard.
  std::promise<HWND> made;
  auto window = made.get_future();
  thread_ = std::thread([this, &made] { run_window([&made](HWND w) { made.set_value(w); }); });
  window_ = window.get();
}

StopRequestWatch::~StopRequestWatch() {
  {
    Armed& a = armed();
    std::lock_guard lock(a.mu);
    a.on_stop = nullptr;
    a.released = nullptr;
  }
  ::SetConsoleCtrlHandler(on_console_event, FALSE);
  if (released_ != nullptr) ::SetEvent(released_);
  if (window_ != nullptr) ::PostMessageW(window_, kCloseWatchMessage, 0, 0);
  thread_.join();
  if (released_ != nullptr) ::CloseHandle(released_);
}

void StopRequestWatch::run_window(std::function<void(HWND)> ready) {
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof cls;
  cls.lpfnWndProc = stop_window_proc;
  cls.hInstance = instance;
  cls.lpszClassName = kStopWindowClass;
  // A second watch of the process finds the class already there.
  if (::RegisterClassExW(&cls) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    ready(nullptr);
    return;
  }
  // Top-level and never shown: taskkill and the session's end reach only top-level windows.
  const HWND window = ::CreateWindowExW(WS_EX_TOOLWINDOW, kStopWindowClass, L"Drovelith", WS_POPUP, 0, 0, 0, 0, nullptr,
                                        nullptr, instance, nullptr);
  ready(window);
  if (window == nullptr) return;
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

}  // namespace drovelith::platform
