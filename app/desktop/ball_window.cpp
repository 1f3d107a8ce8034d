/*
 * Puts the floating ball's window on or off the screen and keeps the shared hidden flag in step
 * with it. Both commands look the ball up by its label, work on the windows first and write the
 * flag last, so a failure on the way leaves the flag as it was. The sidebar is hidden along with
 * either change, and whether that worked is not checked.
 */
#include "app/desktop/ball_window.hpp"

#include <utility>

namespace drovelith::app {
namespace {

std::string not_found(std::string_view label) { return "Window not found: " + std::string(label); }
std::string operation_failed(std::string_view detail) { return "Window operation failed: " + std::string(detail); }

void hide_sidebar_window(shell::AppHandle& app) {
  if (auto sidebar = app.get_window(kSidebarLabel)) (void)sidebar->hide();
}

}  // namespace

void show_notification(shell::AppHandle& app, std::string_view title, std::string_view body) {
  if (const auto& notifier = app.plugins().notifier) (void)notifier->notify(title, body);
}

boost::asio::awaitable<bool> read_floating_ball_hidden(SharedFloatingBallHidden hidden) {
  auto guard = co_await hidden->async_read();
  // An aborted wait gives no guard and reads as false, the same answer as for a ball that is
  // shown.
  co_return guard && (*guard)->hidden;
}

boost::asio::awaitable<bool> write_floating_ball_hidden(SharedFloatingBallHidden hidden, bool value) {
  auto guard = co_await hidden->async_write();
  if (!guard) co_return false;
  (*guard)->hidden = value;
  co_return true;
}

boost::asio::awaitable<CommandResult> show_floatingball(shell::AppHandle& app, SharedFloatingBallHidden hidden) {
  hide_sidebar_window(app);
  auto ball = app.get_window(kBallLabel);
  if (!ball) co_return Err{not_found(kBallLabel)};
  if (auto shown = ball->show(); !shown) co_return Err{operation_failed("Failed to show floatingball: " + shown.error())};
  if (auto focused = ball->set_focus(); !focused) {
    co_return Err{operation_failed("Failed to focus floatingball: " + focused.error())};
  }
  // Only a ball that was both shown and focused gets here; a failed focus returns above with the
  // show already done and the flag unchanged.
  co_await write_floating_ball_hidden(std::move(hidden), false);
  co_return json::Value(nullptr);
}

boost::asio::awaitable<CommandResult> hide_floatingball(shell::AppHandle& app, SharedFloatingBallHidden hidden) {
  auto ball = app.get_window(kBallLabel);
  if (!ball) co_return Err{not_found(kBallLabel)};
  hide_sidebar_window(app);
  if (auto gone = ball->hide(); !gone) co_return Err{operation_failed("Failed to hide floatingball: " + gone.error())};
  co_await write_floating_ball_hidden(std::move(hidden), true);
  show_notification(app, kBallHiddenTitle, kBallHiddenBody);
  co_return json::Value(nullptr);
}

}  // namespace drovelith::app
