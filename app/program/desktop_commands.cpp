#include "app/desktop/appbar.hpp"
#include "app/desktop/ball_window.hpp"
#include "app/desktop/desktop_state.hpp"
#include "app/desktop/dock_commands.hpp"
#include "app/desktop/position.hpp"
#include "app/desktop/window.hpp"
#include "app/program/app_commands.hpp"
#include "app/updater/commands.hpp"

namespace drovelith::app {
namespace {

// The AppBar record as the dock commands' `appbarState`.
Arg<SharedAppBar> appbar_state() { return arg::state<SharedAppBar>("appbarState"); }
// Raised while a dock command moves the docked window; skipped when start-up made none.
Arg<const ProgrammaticResizeFlag*> resize_flag() { return arg::registered<ProgrammaticResizeFlag>(); }
// The ball's flag is no argument of the page's; setup registers it before any page can call.
Arg<SharedFloatingBallHidden> ball_hidden() {
  return arg::required<SharedFloatingBallHidden>("FloatingBallHidden state is not registered");
}

}  // namespace

void register_desktop_commands(Dispatcher& d, std::string sidebar_page) {
  // The window, store and dock commands are synchronous or not, but their window operations wait
  // for the main thread, so they run on a runtime thread like every command but greet.
  auto page = [&sidebar_page] { return arg::fixed(sidebar_page); };

  // ---- the sidebar window
  d.add(command("show_sidebar", show_sidebar_command, arg::shell(), page()));
  d.add(command("hide_sidebar", hide_sidebar_command, arg::shell()));
  d.add(command("toggle_sidebar", toggle_sidebar_command, arg::shell(), page()));

  // ---- the floating ball
  d.add(command("show_floatingball", show_floatingball, arg::shell(), ball_hidden()));
  d.add(command("hide_floatingball", hide_floatingball, arg::shell(), ball_hidden()));
  d.add(command("get_floatingball_position", get_floatingball_position, arg::shell()));
  d.add(command("save_floatingball_position", save_floatingball_position, arg::i32("x"), arg::i32("y"),
                arg::shell()));
  d.add(command("snap_and_save_position", snap_and_save_position, arg::i32("x"), arg::i32("y"),
                arg::i32("ballWidth"), arg::i32("ballHeight"), arg::shell()));
  d.add(command("get_default_position", get_default_position, arg::i32("ballWidth"), arg::i32("ballHeight"),
                arg::shell()));
  d.add(command("get_saved_dock_edge", get_saved_dock_edge, arg::shell()));
  d.add(command("get_hide_confirm_dismissed", get_hide_confirm_dismissed, arg::shell()));
  d.add(command("set_hide_confirm_dismissed", set_hide_confirm_dismissed, arg::boolean("dismissed"), arg::shell()));
  d.add(command("reset_floatingball_store", reset_floatingball_store, arg::shell()));
  d.add(command("expand_dock", expand_dock, arg::dock_edge("edge"), arg::shell()));
  d.add(command("retract_dock", retract_dock, arg::dock_edge("edge"), arg::shell()));

  // ---- the docked sidebar
  d.add(command("toggle_dock", toggle_dock, arg::optional_text("side"), appbar_state(), arg::shell(), resize_flag()));
  d.add(command("set_dock_width", set_dock_width, arg::u32("width"), appbar_state(), resize_flag()));
  d.add(command("get_dock_state", get_dock_state, appbar_state()));
  d.add(command("can_dock", can_dock, appbar_state()));
  d.add(command("set_dock_side", set_dock_side, arg::text("side"), appbar_state(), resize_flag()));
  d.add(command("begin_dock_resize", begin_dock_resize, appbar_state()));
  d.add(command("update_dock_resize", update_dock_resize, arg::u32("width"), appbar_state(), resize_flag()));
  d.add(command("end_dock_resize", end_dock_resize, appbar_state(), resize_flag()));
  d.add(command("set_always_on_top", set_always_on_top, arg::boolean("onTop"), arg::shell()));
  d.add(command("get_always_on_top", get_always_on_top, arg::shell()));
  d.add(command(
      "debug_window_frame",
      [](shell::AppHandle& app, const std::string& caller) { return debug_window_frame(app, caller); },
      arg::shell(), arg::window()));
}

void register_updater_commands(Dispatcher& d) {
  d.add(command("check_for_update", updater::check_for_update, arg::shell()));
  d.add(command("download_and_install_update", updater::download_and_install_update, arg::shell(),
                arg::channel("onEvent")));
}

}  // namespace drovelith::app
