#include "app/desktop/window.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <optional>
#include <utility>

#include "app/desktop/appbar.hpp"
#include "app/desktop/dock_commands.hpp"
#include "drovelith/support/sleep.hpp"

namespace drovelith::app {
namespace {

using boost::asio::awaitable;

WindowError window_not_found(std::string_view label) { return {WindowError::Kind::NotFound, std::string(label)}; }

WindowError failed(std::string_view prefix, const std::string& error) {
  return {WindowError::Kind::OperationFailed, std::string(prefix) + error};
}

// The first placement: near the right edge, centred vertically, within the window's own monitor.
void place_first_time(shell::Window& sidebar) {
  auto position = sidebar.outer_position();
  if (!position || *position != shell::PhysicalPosition{0, 0}) return;
  auto monitor = sidebar.current_monitor();
  if (!monitor || !*monitor) return;
  auto size = sidebar.outer_size();
  if (!size) return;
  const shell::Monitor& m = **monitor;
  const auto W = static_cast<std::int32_t>(m.size.width), H = static_cast<std::int32_t>(m.size.height);
  const auto w = static_cast<std::int32_t>(size->width), h = static_cast<std::int32_t>(size->height);
  (void)sidebar.set_position({m.position.x + W - w - kFirstPlacementMargin, m.position.y + (H - h) / 2});
}

// A sidebar that hiding undocked docks again on its side with its width, as a toolbar does (the
// dock keeps both); a failure leaves it floating.
awaitable<void> redock(shell::AppHandle& app, shell::Window& sidebar) {
  const SharedAppBar* appbar = app.state().try_get<SharedAppBar>();
  if (!appbar || !*appbar) co_return;
  auto guard = co_await (*appbar)->async_lock();
  if (!guard) co_return;
  AppBar& bar = **guard;
  if (bar.registered() || !bar.redock_on_show()) co_return;
  bar.set_redock_on_show(false);
  auto hwnd = sidebar.native_handle();
  if (!hwnd) co_return;
  const std::uint32_t width = bar.width();
  RaisedResizeFlag raised(app.state().try_get<ProgrammaticResizeFlag>());
  auto docked = bar.toggle(*hwnd, std::string(bar.side() == DockSide::Left ? "left" : "right"));
  if (!docked || !*docked) co_return;
  (void)sidebar.set_resizable(false);
  // Docking takes the floating window's width; the dock's own comes back.
  if (bar.width() != width) (void)bar.set_width(width);
}

CommandResult command_result(const Result<void, WindowError>& r) {
  if (!r) return Err{r.error().display_text()};
  return json::Value(nullptr);
}

}  // namespace

std::string WindowError::display_text() const {
  return (kind == Kind::NotFound ? "Window not found: " : "Window operation failed: ") + text;
}

awaitable<Result<void, WindowError>> show_sidebar(shell::AppHandle& app, std::string sidebar_page,
                                                  const SteadyClock& clock) {
  auto ball = app.get_window(kBallLabel);
  if (!ball) co_return Err{window_not_found(kBallLabel)};
  auto sidebar = app.get_window(kSidebarLabel);
  if (!sidebar) co_return Err{window_not_found(kSidebarLabel)};
  const std::string address = sidebar->url();
  if (address.empty() || address == "about:blank") {
    (void)sidebar->navigate(sidebar_page);
    (void)co_await sleep_for(clock, kSidebarLoadWait);
  }
  if (auto r = ball->hide(); !r) co_return Err{failed("Failed to hide floatingball: ", r.error())};
  place_first_time(*sidebar);
  if (auto r = sidebar->show(); !r) co_return Err{failed("Failed to show sidebar: ", r.error())};
  co_await redock(app, *sidebar);
  if (auto r = sidebar->set_focus(); !r) co_return Err{failed("Failed to focus sidebar: ", r.error())};
  co_return Result<void, WindowError>{};
}

awaitable<Result<void, WindowError>> hide_sidebar(shell::AppHandle& app) {
  auto sidebar = app.get_window(kSidebarLabel);
  if (!sidebar) co_return Err{window_not_found(kSidebarLabel)};
  if (const SharedAppBar* appbar = app.state().try_get<SharedAppBar>(); appbar && *appbar) {
    auto guard = co_await (*appbar)->async_lock();
    if (guard && (*guard)->registered()) {
      auto hwnd = sidebar->native_handle();
      if (!hwnd) co_return Err{failed("Failed to get HWND: ", hwnd.error())};
      // Back to where it was before docking; a failed undock does not stop the hide.
      if (auto docked = (*guard)->toggle(*hwnd, std::nullopt); docked && !*docked) {
        (void)sidebar->set_resizable(true);
        (*guard)->set_redock_on_show(true);
      }
    }
  }
  if (auto r = sidebar->hide(); !r) co_return Err{failed("Failed to hide sidebar: ", r.error())};
  // A copy of the flag: the read lock must be gone before the ball is shown, since the main
  // thread that shows it may itself be waiting for the write side (the tray's show-ball entry).
  bool ball_hidden = false;
  if (const SharedFloatingBallHidden* hidden = app.state().try_get<SharedFloatingBallHidden>(); hidden && *hidden) {
    auto read = co_await (*hidden)->async_read();
    if (read) ball_hidden = (*read)->hidden;
  }
  if (!ball_hidden) {
    if (auto ball = app.get_window(kBallLabel)) {
      if (auto r = ball->show(); !r) co_return Err{failed("Failed to show floatingball: ", r.error())};
    }
  }
  co_return Result<void, WindowError>{};
}

awaitable<Result<bool, WindowError>> toggle_sidebar(shell::AppHandle& app, std::string sidebar_page,
                                                    const SteadyClock& clock) {
  auto sidebar = app.get_window(kSidebarLabel);
  if (!sidebar) co_return Err{window_not_found(kSidebarLabel)};
  auto visible = sidebar->is_visible();
  if (!visible) co_return Err{failed("Failed to check visibility: ", visible.error())};
  if (*visible) {
    auto hidden = co_await hide_sidebar(app);
    if (!hidden) co_return Err{std::move(hidden).error()};
    co_return false;
  }
  auto shown = co_await show_sidebar(app, std::move(sidebar_page), clock);
  if (!shown) co_return Err{std::move(shown).error()};
  co_return true;
}

awaitable<CommandResult> show_sidebar_command(shell::AppHandle& app, std::string sidebar_page) {
  co_return command_result(co_await show_sidebar(app, std::move(sidebar_page)));
}

awaitable<CommandResult> hide_sidebar_command(shell::AppHandle& app) {
  co_return command_result(co_await hide_sidebar(app));
}

awaitable<CommandResult> toggle_sidebar_command(shell::AppHandle& app, std::string sidebar_page) {
  auto toggled = co_await toggle_sidebar(app, std::move(sidebar_page));
  if (!toggled) co_return Err{toggled.error().display_text()};
  co_return json::Value(*toggled);
}

void handle_sidebar_resize(const shell::WindowEvent& event, const ResizeDebounceContext& context) {
  if (event.label != kSidebarLabel) return;
  const auto* resized = std::get_if<shell::WindowResized>(&event.what);
  if (!resized || resized->size.width == 0) return;
  shell::StateRegistry& state = context.app.state();
  if (const auto* flag = state.try_get<ProgrammaticResizeFlag>(); flag && flag->raised->load()) return;
  const auto* debounce = state.try_get<SidebarResizeDebounce>();
  if (!debounce) return;  // nothing to record it in before start-up has made the record
  const std::uint64_t now_ms = current_timestamp_ms(context.wall);
  debounce->record->pending_width.exchange(resized->size.width);
  debounce->record->last_request_ms.exchange(now_ms);
  boost::asio::co_spawn(context.runtime,
                        commit_sidebar_resize(context.app, debounce->record, now_ms, context.clock),
                        boost::asio::detached);
}

awaitable<void> commit_sidebar_resize(shell::AppHandle& app, std::shared_ptr<SidebarResizeDebounce::Record> record,
                                      std::uint64_t request_ms, const SteadyClock& clock) {
  (void)co_await sleep_for(clock, kResizeDebounce);
  if (record->last_request_ms.load() != request_ms) co_return;  // a newer resize will commit
  const std::uint32_t width = record->pending_width.load();
  if (width == 0) co_return;
  const SharedAppBar* appbar = app.state().try_get<SharedAppBar>();
  if (!appbar || !*appbar) co_return;
  auto guard = co_await (*appbar)->async_lock();
  if (!guard) co_return;
  AppBar& bar = **guard;
  if (!bar.registered() || bar.resize_mode() || bar.width() == width) co_return;
  // The dock's own moves come back as resizes too, and one that arrives after the flag is down
  // would commit an older width than the one the dock has just set: a window already at the
  // docked width has nothing to commit.
  if (auto sidebar = app.get_window(kSidebarLabel)) {
    if (auto size = sidebar->outer_size(); size && size->width == bar.width()) co_return;
  }
  AppBarOutcome applied = [&] {
    RaisedResizeFlag raised(app.state().try_get<ProgrammaticResizeFlag>());
    return bar.set_width(width);
  }();
  // A refused width leaves the strip and the stored width as they were; the page is not told.
  if (applied) (void)emit_dock_width_changed(app, width);
}

Result<void, std::string> emit_dock_width_changed(shell::AppHandle& app, std::uint32_t width) {
  return app.emit(kDockWidthChanged, json::Value(width));
}

awaitable<void> release_dock_on_exit(shell::AppHandle& app) {
  const SharedAppBar* appbar = app.state().try_get<SharedAppBar>();
  if (!appbar || !*appbar) co_return;
  auto guard = co_await (*appbar)->async_lock();
  if (!guard) co_return;
  RaisedResizeFlag raised(app.state().try_get<ProgrammaticResizeFlag>());
  (*guard)->release_on_exit();
}

}  // namespace drovelith::app
