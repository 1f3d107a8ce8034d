#pragma once
// The sidebar and the floating ball take turns on the screen: show_sidebar hides the ball and
// shows and focuses the sidebar (loading its page first if the view has none); hide_sidebar
// undocks a docked sidebar, hides it and brings the ball back unless the user put the ball away
// (`FloatingBallHidden`); toggle_sidebar does whichever fits. They are the page commands of the
// same names too (results null, null and the bool; failures the WindowError texts).
//
// Also here: the resize branch of the program's window-event handler, which debounces the user's
// resizes of the docked sidebar into one width commit 300 ms after the last one, and the release
// of the docked strip on an orderly exit.
//
// The shell's state registry holds `SharedAppBar` (looked up optionally), `SharedFloatingBallHidden`
// (app/desktop/window_state.hpp), `ProgrammaticResizeFlag` and `SidebarResizeDebounce`
// (app/desktop/desktop_state.hpp).
//
// Thread-safety: the operations run as tasks on any thread; each window operation waits for the
// shell. The AppBar mutex and the read lock of FloatingBallHidden are never held together, and
// neither is held across a window operation that the main thread must carry out while the main
// thread might be waiting for one of them.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/desktop/desktop_state.hpp"
#include "app/core/command_result.hpp"
#include "drovelith/support/clock.hpp"
#include "drovelith/support/result.hpp"
#include "drovelith/support/steady_clock.hpp"
#include "shell/shell.hpp"

namespace drovelith::app {

// A failed window operation: "Window not found: " + label, or "Window operation failed: " + detail.
struct WindowError {
  enum class Kind { NotFound, OperationFailed };
  Kind kind = Kind::NotFound;
  std::string text;  // the label, or the detail

  std::string display_text() const;
  bool operator==(const WindowError&) const = default;
};

// How long show_sidebar lets a freshly navigated sidebar page load before showing it.
inline constexpr std::chrono::milliseconds kSidebarLoadWait{500};
// The first placement keeps this far from the monitor's right edge.
inline constexpr std::int32_t kFirstPlacementMargin = 10;

// `sidebar_page` is the embedded sidebar page's full address in this shell (its origin followed by
// "/sidebar.html"); `clock` times the wait for a page that had to be loaded.
boost::asio::awaitable<Result<void, WindowError>> show_sidebar(shell::AppHandle& app, std::string sidebar_page,
                                                                const SteadyClock& clock = system_steady_clock());
boost::asio::awaitable<Result<void, WindowError>> hide_sidebar(shell::AppHandle& app);
// true when the sidebar was shown, false when it was hidden.
boost::asio::awaitable<Result<bool, WindowError>> toggle_sidebar(shell::AppHandle& app, std::string sidebar_page,
                                                                  const SteadyClock& clock = system_steady_clock());

// The page commands (no arguments).
boost::asio::awaitable<CommandResult> show_sidebar_command(shell::AppHandle& app, std::string sidebar_page);
boost::asio::awaitable<CommandResult> hide_sidebar_command(shell::AppHandle& app);
boost::asio::awaitable<CommandResult> toggle_sidebar_command(shell::AppHandle& app, std::string sidebar_page);

// ---- the sidebar resize debounce

inline constexpr std::chrono::milliseconds kResizeDebounce{300};
inline constexpr char kDockWidthChanged[] = "dock-width-changed";

// What the resize branch needs besides the event: the runtime its commits run on and the clocks.
struct ResizeDebounceContext {
  shell::AppHandle& app;
  boost::asio::any_io_executor runtime;
  const SteadyClock& clock = system_steady_clock();
  const WallClock& wall = system_wall_clock();
};

// The resize branch of the program's window-event handler (main thread; it only touches atomics):
// a resize of the "sidebar" window to a non-zero width that arrives while the program is not
// moving the docked window itself is recorded in `SidebarResizeDebounce` and starts a commit on
// the runtime. Everything else is ignored, as is a resize before the debounce record exists.
void handle_sidebar_resize(const shell::WindowEvent& event, const ResizeDebounceContext& context);

// Waits 300 ms; if no later resize was recorded meanwhile, applies the recorded width to the
// docked, not resizing record whose width differs, and tells the pages ("dock-width-changed").
boost::asio::awaitable<void> commit_sidebar_resize(shell::AppHandle& app,
                                                   std::shared_ptr<SidebarResizeDebounce::Record> record,
                                                   std::uint64_t request_ms, const SteadyClock& clock);

Result<void, std::string> emit_dock_width_changed(shell::AppHandle& app, std::uint32_t width);

// ---- exit

// A docked sidebar gives its reserved strip back; for the orderly exit, before the shell's loop
// ends. Does nothing without a record or while undocked.
boost::asio::awaitable<void> release_dock_on_exit(shell::AppHandle& app);

}  // namespace drovelith::app
