#include "app/desktop/appbar.hpp"
#include "app/desktop/ball_window.hpp"
#include "app/desktop/dock_commands.hpp"
#include "app/desktop/position.hpp"
#include "app/desktop/window.hpp"
#include "app/program/app_commands.hpp"
#include "app/updater/commands.hpp"

namespace drovelith::app {
namespace {

namespace asio = boost::asio;

using ShellCommand = CommandResult (*)(const json::Value&, shell::AppHandle&);
using ShellTask = asio::awaitable<CommandResult> (*)(const json::Value&, shell::AppHandle&);
using BallTask = asio::awaitable<CommandResult> (*)(const json::Value&, shell::AppHandle&, SharedFloatingBallHidden);

// A window or store command: synchronous, but its window operations wait for the main thread, so
// it runs on a runtime thread like every command but greet.
CommandSpec shell_command(std::string name, std::vector<ArgSpec> args, ShellCommand f) {
  return {std::move(name), std::move(args),
          sync_body([f](const CommandCall& c) { return f(c.args(), c.shell()); })};
}

// The tasks read their arguments by reference: each coroutine below keeps the call (and what the
// body needs) in its own frame, so they outlive every suspension; the lambdas only start them.
asio::awaitable<CommandResult> run_shell_task(ShellTask f, CommandCall c) { co_return co_await f(c.args(), c.shell()); }

asio::awaitable<CommandResult> run_ball_task(BallTask f, CommandCall c) {
  // The flag is no argument of the page's; setup registers it before any page can call.
  const auto* hidden = c.shell().state().try_get<SharedFloatingBallHidden>();
  if (!hidden) co_return Err{std::string("FloatingBallHidden state is not registered")};
  co_return co_await f(c.args(), c.shell(), *hidden);
}

using SidebarTask = asio::awaitable<CommandResult> (*)(const json::Value&, shell::AppHandle&, std::string);

asio::awaitable<CommandResult> run_sidebar_task(SidebarTask f, std::string sidebar_page, CommandCall c) {
  co_return co_await f(c.args(), c.shell(), std::move(sidebar_page));
}

asio::awaitable<CommandResult> run_download(CommandCall c) {
  co_return co_await updater::download_and_install_update(c.args(), c.shell(), c.channel("onEvent"));
}

CommandSpec shell_task(std::string name, std::vector<ArgSpec> args, ShellTask f) {
  return {std::move(name), std::move(args),
          async_body([f](CommandCall c) { return run_shell_task(f, std::move(c)); })};
}

// A dock command: its value arguments, then the AppBar record as `appbarState`.
CommandSpec dock_task(std::string name, std::vector<ArgSpec> args, ShellTask f) {
  args.push_back(arg::state<SharedAppBar>("appbarState"));
  return shell_task(std::move(name), std::move(args), f);
}

CommandSpec ball_task(std::string name, BallTask f) {
  return {std::move(name), {}, async_body([f](CommandCall c) { return run_ball_task(f, std::move(c)); })};
}

CommandSpec sidebar_task(std::string name, std::string sidebar_page, SidebarTask f) {
  return {std::move(name), {}, async_body([f, sidebar_page](CommandCall c) {
            return run_sidebar_task(f, sidebar_page, std::move(c));
          })};
}

}  // namespace

void register_desktop_commands(Dispatcher& d, std::string sidebar_page) {
  // ---- the sidebar window
  d.add(sidebar_task("show_sidebar", sidebar_page, show_sidebar_command));
  d.add(shell_task("hide_sidebar", {}, hide_sidebar_command));
  d.add(sidebar_task("toggle_sidebar", sidebar_page, toggle_sidebar_command));

  // ---- the floating ball
  d.add(ball_task("show_floatingball", show_floatingball));
  d.add(ball_task("hide_floatingball", hide_floatingball));
  d.add(shell_command("get_floatingball_position", {}, get_floatingball_position));
  d.add(shell_command("save_floatingball_position", {arg::i32("x"), arg::i32("y")}, save_floatingball_position));
  d.add(shell_command("snap_and_save_position",
                      {arg::i32("x"), arg::i32("y"), arg::i32("ballWidth"), arg::i32("ballHeight")},
                      snap_and_save_position));
  d.add(shell_command("get_default_position", {arg::i32("ballWidth"), arg::i32("ballHeight")}, get_default_position));
  d.add(shell_command("get_saved_dock_edge", {}, get_saved_dock_edge));
  d.add(shell_command("get_hide_confirm_dismissed", {}, get_hide_confirm_dismissed));
  d.add(shell_command("set_hide_confirm_dismissed", {arg::boolean("dismissed")}, set_hide_confirm_dismissed));
  d.add(shell_command("reset_floatingball_store", {}, reset_floatingball_store));
  d.add(shell_command("expand_dock", {arg::dock_edge("edge")}, expand_dock));
  d.add(shell_command("retract_dock", {arg::dock_edge("edge")}, retract_dock));

  // ---- the docked sidebar
  d.add(dock_task("toggle_dock", {arg::optional_text("side")}, toggle_dock));
  d.add(dock_task("set_dock_width", {arg::u32("width")}, set_dock_width));
  d.add(dock_task("get_dock_state", {}, get_dock_state));
  d.add(dock_task("can_dock", {}, can_dock));
  d.add(dock_task("set_dock_side", {arg::text("side")}, set_dock_side));
  d.add(dock_task("begin_dock_resize", {}, begin_dock_resize));
  d.add(dock_task("update_dock_resize", {arg::u32("width")}, update_dock_resize));
  d.add(dock_task("end_dock_resize", {}, end_dock_resize));
  d.add(shell_command("set_always_on_top", {arg::boolean("onTop")}, set_always_on_top));
  d.add(shell_command("get_always_on_top", {}, get_always_on_top));
  d.add({"debug_window_frame", {}, sync_body([](const CommandCall& c) {
           return debug_window_frame(c.args(), c.shell(), c.window());
         })});
}

void register_updater_commands(Dispatcher& d) {
  d.add(shell_task("check_for_update", {}, updater::check_for_update));
  d.add({"download_and_install_update", {arg::channel("onEvent")}, async_body(run_download)});
}

}  // namespace drovelith::app
