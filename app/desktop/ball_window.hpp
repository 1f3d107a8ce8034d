#pragma once
// Showing and hiding the floating ball at the user's request, and the system notification.
//
// `hide_floatingball` puts the ball away (and the sidebar with it), raises `FloatingBallHidden`
// and tells the user where the ball went; `show_floatingball` brings it back and clears the flag.
// The flag's write lock is taken only for the assignment, after every window operation is done.
//
// The commands are tasks of the runtime: their window operations wait for the main thread. The
// handle must outlive the command's coroutine.
//
// Thread-safety: any runtime thread, any number at once.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/core/command_result.hpp"
#include "app/desktop/window_state.hpp"
#include "drovelith/support/json_reader.hpp"
#include "drovelith/support/result.hpp"
#include "shell/shell.hpp"

namespace drovelith::app {

inline constexpr char kBallHiddenTitle[] = "Drovelith";
inline constexpr char kBallHiddenBody[] = "悬浮球已隐藏，点击系统托盘图标可重新显示";

// Shows one system notification; a missing or failing notification facility is ignored.
void show_notification(shell::AppHandle& app, std::string_view title, std::string_view body);

// Hides the sidebar (a plain hide: a docked sidebar stays docked), shows and focuses the ball, then
// clears the flag; null. A missing ball: "Window not found: floatingball" (the sidebar stays
// hidden); a failed show or focus: "Window operation failed: Failed to show floatingball: ..."
// (or "Failed to focus floatingball: ...").
boost::asio::awaitable<CommandResult> show_floatingball(shell::AppHandle& app, SharedFloatingBallHidden hidden);

// Hides the sidebar and the ball, sets the flag and shows the hidden-ball notification; null. A
// missing ball fails first, changing nothing; a failed hide leaves the flag clear.
boost::asio::awaitable<CommandResult> hide_floatingball(shell::AppHandle& app, SharedFloatingBallHidden hidden);

// The flag's value, read under its read lock and released before the caller acts on it.
boost::asio::awaitable<bool> read_floating_ball_hidden(SharedFloatingBallHidden hidden);
// Sets the flag, holding its write lock only for the assignment. False when the wait was aborted.
boost::asio::awaitable<bool> write_floating_ball_hidden(SharedFloatingBallHidden hidden, bool value);

}  // namespace drovelith::app
