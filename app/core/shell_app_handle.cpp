/*
 * Forwards page events to the desktop shell and takes the shared state from the shell's registry.
 */
#include "app/core/shell_app_handle.hpp"

namespace drovelith::app {

namespace {

// Reads the state back after manage, because an earlier registration wins over the one passed in.
const SharedState& registered_state(shell::AppHandle& shell, SharedState state) {
  shell.state().manage<SharedState>(std::move(state));
  return shell.state().get<SharedState>();
}

}  // namespace

ShellAppHandle::ShellAppHandle(shell::AppHandle& shell, SharedState state)
    : shell_(shell), state_(registered_state(shell, std::move(state))) {}

Result<void, std::string> ShellAppHandle::emit(std::string_view name, const json::Value& payload) {
  return shell_.emit(name, payload);
}

}  // namespace drovelith::app
