/*
 * Runs each accepted press as a detached coroutine on the runtime, so the shell's thread does not
 * wait for the toggle, and answers a second start by raising the windows that exist.
 */
#include "app/desktop/shortcut.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>

namespace drovelith::app {

void handle_global_shortcut(const UpdateLock& update_lock, const boost::asio::any_io_executor& runtime,
                            const SidebarToggle& toggle, platform::ShortcutState state) {
  if (state != platform::ShortcutState::Pressed) return;
  // An empty toggle must stop here: called inside the task it would throw, and the completion
  // handler would swallow that.
  if (update_lock.load() || !toggle) return;
  // The task owns its copy of the toggle; a failure inside it is dropped with the task.
  boost::asio::co_spawn(
      runtime, [toggle]() -> boost::asio::awaitable<void> { co_await toggle(); },
      [](const std::exception_ptr&) {});
}

platform::ShortcutHandler make_global_shortcut_handler(const UpdateLock& update_lock,
                                                       boost::asio::any_io_executor runtime, SidebarToggle toggle) {
  return [&update_lock, runtime = std::move(runtime), toggle = std::move(toggle)](const platform::Shortcut&,
                                                                                  platform::ShortcutState state) {
    handle_global_shortcut(update_lock, runtime, toggle, state);
  };
}

void handle_single_instance(shell::AppHandle& app, const std::vector<std::string>&, const std::string&) {
  for (const char* label : {kBallLabel, kSidebarLabel}) {
    // A missing window is skipped, and a failed show stops neither the focus call nor the next
    // label.
    if (auto window = app.get_window(label)) {
      (void)window->show();
      (void)window->set_focus();
    }
  }
}

}  // namespace drovelith::app
