#pragma once
// The global shortcut's press handler and the hand-over from a second start of the program.
//
// A press of the toggle-sidebar shortcut starts one toggle of the sidebar as a runtime task and
// returns at once (releases do nothing; once the update lock is set, presses do nothing either).
// The toggle itself belongs to the sidebar's code and comes in as `SidebarToggle`, its result
// dropped. A second start shows and focuses the ball and then the sidebar, leaving
// `FloatingBallHidden` as it was.
//
// Thread-safety: both handlers are called by the shell on the main thread; they only read the
// update lock, spawn, and call window operations.

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/desktop/window_state.hpp"
#include "platform/global_shortcut.hpp"
#include "shell/shell.hpp"

namespace drovelith::app {

// One toggle of the sidebar (hide it when it is up, else show it); runs on the runtime.
using SidebarToggle = std::function<boost::asio::awaitable<void>()>;

void handle_global_shortcut(const UpdateLock& update_lock, const boost::asio::any_io_executor& runtime,
                            const SidebarToggle& toggle, platform::ShortcutState state);

// The handler to register with the global-shortcut facility (and to hand the hotkey commands).
// `update_lock` must outlive the handler.
platform::ShortcutHandler make_global_shortcut_handler(const UpdateLock& update_lock,
                                                       boost::asio::any_io_executor runtime, SidebarToggle toggle);

// The single-instance callback: both arguments are ignored.
void handle_single_instance(shell::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace drovelith::app
