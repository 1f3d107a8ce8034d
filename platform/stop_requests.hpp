#pragma once
// Requests from the system or another program that this one end in order, turned into one call.
//
// Windows asks a program to end through its windows and its console, not with a signal: taskkill
// without /F, an installer or a service manager posts WM_CLOSE to the program's top-level
// windows; the end of the session sends them WM_QUERYENDSESSION and WM_ENDSESSION; a console
// program gets Ctrl+C, Ctrl+Break and the console's close, logoff and shutdown events. A program
// that shows no window gets a hidden top-level one here: a message-only window would not do, as
// neither taskkill nor the session's end reach windows of that kind.
//
// WM_QUERYENDSESSION only agrees (another program may still cancel the session's end); the stop
// comes with WM_ENDSESSION. After WM_ENDSESSION and the console's close, logoff and shutdown the
// system may end the process as soon as the handler returns, so there the handler keeps the
// system waiting: a session's end until the watch is destroyed (the program has stopped), a
// console event until the process exits with its own code. The system's own time limit for
// such answers still holds.
//
// On Linux the program watches SIGTERM and SIGINT itself; this facility is Windows only.

#ifdef _WIN32
#include <windows.h>

#include <functional>
#include <thread>

namespace drovelith::platform {

// The class of the hidden window, which another program can look for.
inline constexpr wchar_t kStopWindowClass[] = L"DrovelithStopRequests";

// One watch at a time in a process. `on_stop` is called from the watch's threads, perhaps more
// than once, never after the destructor has returned. Give SIGBREAK no handler of the C runtime
// beside it: the runtime's console handler would then take Ctrl+Break and the console's close
// for that signal, and let a close end the process at once.
class StopRequestWatch {
 public:
  explicit StopRequestWatch(std::function<void()> on_stop);
  ~StopRequestWatch();
  StopRequestWatch(const StopRequestWatch&) = delete;
  StopRequestWatch& operator=(const StopRequestWatch&) = delete;

  // The hidden window; null where this process may make none (no desktop).
  HWND window() const { return window_; }

 private:
  void run_window(std::function<void(HWND)> ready);

  HANDLE released_ = nullptr;  // set by the destructor: a held session end may go on
  HWND window_ = nullptr;
  std::thread thread_;
};

}  // namespace drovelith::platform
#endif
