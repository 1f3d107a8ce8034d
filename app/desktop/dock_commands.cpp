/*
 * Turns the sidebar page's requests into operations on one shared AppBar record and packs the
 * outcome as JSON or an error text. The dock commands wait for the record's mutex through
 * `lock_appbar` and keep the guard to their end, so the check that the bar is registered and the
 * change after it see the same state. Those that can move the window also raise the resize flag
 * around the change. The always-on-top pair and the frame report go straight to the window and
 * need no record.
 */
#include "app/desktop/dock_commands.hpp"

#include <cstdio>
#include <optional>
#include <string>

#include "app/desktop/appbar.hpp"

namespace drovelith::app {
namespace {

using boost::asio::awaitable;

// The record's guard, or the failure text when there is no record or the wait was cut short.
awaitable<Result<Guarded<AppBar>::Guard, std::string>> lock_appbar(const SharedAppBar& appbar) {
  // A null record is turned away before the wait, since the next step goes through the pointer. On
  // success the guard moves out to the caller, and the mutex stays locked until the caller lets it
  // go.
  if (!appbar) co_return Err{std::string("AppBar state is not registered")};
  auto guard = co_await appbar->async_lock();
  if (!guard) co_return Err{std::string(wait_error_text(guard.error()))};
  co_return std::move(guard).value();
}

CommandResult done(const AppBarOutcome& outcome) {
  if (!outcome) return Err{outcome.error().display_text()};
  return json::Value(nullptr);
}

std::string hex8(std::uint32_t v) {
  // Eleven bytes hold "0x", eight digits and the closing zero: 0x40000 becomes "0x00040000".
  char buf[11];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

json::Value rect_json(const platform::ScreenRect& r) {
  json::Value o = json::Value::object();
  o["left"] = r.left;
  o["top"] = r.top;
  o["right"] = r.right;
  o["bottom"] = r.bottom;
  o["width"] = r.right - r.left;
  o["height"] = r.bottom - r.top;
  return o;
}

}  // namespace

awaitable<CommandResult> toggle_dock(std::optional<std::string> side, SharedAppBar appbar, shell::AppHandle& app,
                                     const ProgrammaticResizeFlag* flag) {
  // The window and its native handle are fetched before the wait, so a missing sidebar fails
  // without touching the record.
  auto sidebar = app.get_window(kSidebarLabel);
  if (!sidebar) co_return Err{std::string("Sidebar window not found")};
  auto hwnd = sidebar->native_handle();
  if (!hwnd) co_return Err{"Failed to get HWND: " + hwnd.error()};
  auto guard = co_await lock_appbar(appbar);
  if (!guard) co_return Err{std::move(guard).error()};
  // The lambda ends the raised flag as soon as `toggle` returns, while the guard is still held;
  // the resizable switch below therefore runs with this flag object gone. A failed toggle leaves
  // that setting alone.
  Result<bool, std::string> docked = [&] {
    RaisedResizeFlag raised(flag);
    return (*guard)->toggle(*hwnd, side);
  }();
  if (!docked) co_return Err{std::move(docked).error()};
  (void)sidebar->set_resizable(!*docked);
  co_return json::Value(*docked);
}

awaitable<CommandResult> set_dock_width(std::uint32_t width, SharedAppBar appbar, const ProgrammaticResizeFlag* flag) {
  auto guard = co_await lock_appbar(appbar);
  if (!guard) co_return Err{std::move(guard).error()};
  // Declared after the guard and so destroyed before it: the flag drops while the mutex is still
  // locked. The other commands with this pair rely on the same order.
  RaisedResizeFlag raised(flag);
  AppBar& bar = **guard;
  if (!bar.registered()) co_return Err{std::string("Cannot set width: dock is not enabled")};
  co_return done(bar.set_width(width));
}

awaitable<CommandResult> get_dock_state(SharedAppBar appbar) {
  auto guard = co_await lock_appbar(appbar);
  if (!guard) co_return Err{std::move(guard).error()};
  json::Value state = json::Value::object();
  state["enabled"] = (*guard)->registered();
  state["width"] = (*guard)->width();
  state["side"] = platform::dock_side_text((*guard)->side());
  co_return state;
}

awaitable<CommandResult> can_dock(SharedAppBar appbar) {
  auto guard = co_await lock_appbar(appbar);
  if (!guard) co_return Err{std::move(guard).error()};
  auto monitor = (*guard)->monitor_info();
  // Having no monitor information counts as yes, and the limit itself is enough: 1080 gives true,
  // 1079 false.
  co_return json::Value(!monitor || monitor->width >= kMinDockMonitorWidth);
}

awaitable<CommandResult> set_dock_side(std::string side, SharedAppBar appbar, const ProgrammaticResizeFlag* flag) {
  auto guard = co_await lock_appbar(appbar);
  if (!guard) co_return Err{std::move(guard).error()};
  RaisedResizeFlag raised(flag);
  AppBar& bar = **guard;
  if (!bar.registered()) co_return Err{std::string("Cannot set side: dock is not enabled")};
  // Only these exact words pass, so "Left" is refused. An undocked bar has already failed above,
  // whatever the side.
  if (side != "left" && side != "right") {
    co_return Err{"Invalid dock side: '" + side + "'. Must be 'left' or 'right'"};
  }
  // Hands over the present width, as only the side is asked to change.
  co_return done(bar.apply_position(side == "left" ? DockSide::Left : DockSide::Right, bar.width()));
}

awaitable<CommandResult> begin_dock_resize(SharedAppBar appbar) {
  auto guard = co_await lock_appbar(appbar);
  if (!guard) co_return Err{std::move(guard).error()};
  co_return done((*guard)->begin_resize());
}

awaitable<CommandResult> update_dock_resize(std::uint32_t width, SharedAppBar appbar,
                                            const ProgrammaticResizeFlag* flag) {
  auto guard = co_await lock_appbar(appbar);
  if (!guard) co_return Err{std::move(guard).error()};
  RaisedResizeFlag raised(flag);
  auto applied = (*guard)->update_resize(width);
  if (!applied) co_return Err{applied.error().display_text()};
  co_return json::Value(*applied);
}

awaitable<CommandResult> end_dock_resize(SharedAppBar appbar, const ProgrammaticResizeFlag* flag) {
  auto guard = co_await lock_appbar(appbar);
  if (!guard) co_return Err{std::move(guard).error()};
  RaisedResizeFlag raised(flag);
  co_return done((*guard)->end_resize());
}

CommandResult set_always_on_top(bool on_top, shell::AppHandle& app) {
  auto sidebar = app.get_window(kSidebarLabel);
  if (!sidebar) return Err{std::string("Sidebar window not found")};
  if (auto set = sidebar->set_always_on_top(on_top); !set) return Err{"Failed to set always on top: " + set.error()};
  return json::Value(on_top);
}

CommandResult get_always_on_top(shell::AppHandle& app) {
  auto sidebar = app.get_window(kSidebarLabel);
  if (!sidebar) return Err{std::string("Sidebar window not found")};
  auto on_top = sidebar->is_always_on_top();
  if (!on_top) return Err{"Failed to get always on top: " + on_top.error()};
  return json::Value(*on_top);
}

CommandResult debug_window_frame(shell::AppHandle& app, std::string_view caller,
                                 const FrameReader& read) {
  auto window = app.get_window(caller);
  if (!window) return Err{"Window not found: " + std::string(caller)};
  auto hwnd = window->native_handle();
  if (!hwnd) return Err{std::move(hwnd).error()};
  const platform::WindowFrame f = read(*hwnd);
  const platform::ScreenRect& w = f.window;
  const platform::ScreenRect& c = f.client;
  const platform::ScreenRect& b = f.frame_bounds;
  json::Value report = json::Value::object();
  report["hwnd"] = static_cast<std::int64_t>(*hwnd);
  report["window_rect"] = rect_json(w);
  report["client_rect"] = {{"width", c.right - c.left}, {"height", c.bottom - c.top}};
  report["frame_bounds"] = rect_json(b);
  // A margin is positive where the frame bounds lie inside the window rectangle: a window from 100
  // to 900 with bounds from 107 to 893 gives 7 on the left and 7 on the right.
  report["dwm_margins"] = {{"left", b.left - w.left}, {"top", b.top - w.top}, {"right", w.right - b.right},
                           {"bottom", w.bottom - b.bottom}};
  // How much larger the window rectangle is than the client area: 800 against 784 wide gives 16.
  report["nc_diff"] = {{"width", (w.right - w.left) - (c.right - c.left)},
                       {"height", (w.bottom - w.top) - (c.bottom - c.top)}};
  report["style"] = hex8(f.style);
  report["ex_style"] = hex8(f.ex_style);
  report["flags"] = {{"WS_THICKFRAME", (f.style & 0x40000u) != 0},
                     {"WS_CAPTION", (f.style & 0xC00000u) != 0},
                     {"WS_BORDER", (f.style & 0x800000u) != 0},
                     {"WS_POPUP", (f.style & 0x80000000u) != 0},
                     {"WS_EX_CLIENTEDGE", (f.ex_style & 0x200u) != 0},
                     {"WS_EX_WINDOWEDGE", (f.ex_style & 0x100u) != 0},
                     {"WS_EX_STATICEDGE", (f.ex_style & 0x20000u) != 0}};
  return report;
}

}  // namespace drovelith::app
