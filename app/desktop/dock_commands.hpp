#pragma once
// The dock commands of the sidebar page: dock and undock, side and width, the live width drag,
// always-on-top, the state read back, and a report on the window frame for diagnostics.
//
// Each takes the page's arguments as read by the dispatcher, the `SharedAppBar` record (the
// `appbarState` state) or the shell's application handle, and the `ProgrammaticResizeFlag` when
// the registry holds one (null otherwise): the commands that move the docked window raise it
// after taking the record's mutex and lower it before releasing it, on every path, failures
// included. The sidebar window is the one labelled "sidebar". Failures are English texts for the
// page.
//
// Thread-safety: any number may run at once on any threads; the record's mutex orders them.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/command_result.hpp"
#include "app/desktop/appbar.hpp"
#include "app/desktop/desktop_state.hpp"
#include "app/desktop/window_state.hpp"
#include "drovelith/support/json_reader.hpp"
#include "platform/appbar.hpp"
#include "shell/shell.hpp"

namespace drovelith::app {

// A monitor narrower than this cannot hold the docked sidebar beside other windows.
inline constexpr std::int32_t kMinDockMonitorWidth = 1080;

// side "left" | "right" | absent: docks or undocks the sidebar; the new docked state. The sidebar
// is not resizable while docked.
boost::asio::awaitable<CommandResult> toggle_dock(std::optional<std::string> side, SharedAppBar appbar,
                                                  shell::AppHandle& app, const ProgrammaticResizeFlag* flag);
// null; "Cannot set width: dock is not enabled" while undocked.
boost::asio::awaitable<CommandResult> set_dock_width(std::uint32_t width, SharedAppBar appbar,
                                                     const ProgrammaticResizeFlag* flag);
// {enabled, width, side}.
boost::asio::awaitable<CommandResult> get_dock_state(SharedAppBar appbar);
// Whether the docked sidebar's monitor is at least 1080 wide; true while undocked.
boost::asio::awaitable<CommandResult> can_dock(SharedAppBar appbar);
// null; "Cannot set side: dock is not enabled" while undocked.
boost::asio::awaitable<CommandResult> set_dock_side(std::string side, SharedAppBar appbar,
                                                    const ProgrammaticResizeFlag* flag);
boost::asio::awaitable<CommandResult> begin_dock_resize(SharedAppBar appbar);
// Whether the width was applied now (false: held back by the throttle).
boost::asio::awaitable<CommandResult> update_dock_resize(std::uint32_t width, SharedAppBar appbar,
                                                         const ProgrammaticResizeFlag* flag);
boost::asio::awaitable<CommandResult> end_dock_resize(SharedAppBar appbar, const ProgrammaticResizeFlag* flag);
// The value asked for. Takes no lock.
CommandResult set_always_on_top(bool on_top, shell::AppHandle& app);
CommandResult get_always_on_top(shell::AppHandle& app);

// What debug_window_frame reads of a window; a read that fails leaves zeros.
using FrameReader = std::function<platform::WindowFrame(platform::NativeWindow)>;

// The frame report of the window `caller` (the one whose page asked): handle, window and client
// rectangles, frame bounds, their differences, styles and style flags.
CommandResult debug_window_frame(shell::AppHandle& app, std::string_view caller,
                                 const FrameReader& read = platform::read_window_frame);

}  // namespace drovelith::app
