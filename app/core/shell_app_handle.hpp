#pragma once
// ShellAppHandle: the application handle of the running program, backed by the desktop shell.
// Page events go to the shell's pages; the shared state lives in the shell's state registry, so
// commands and handlers that reach the shell find the same state there. The shell's own handle
// (windows by label, events to one window) stays reachable through shell().
//
// Thread-safety: as AppHandle; the shell must outlive the handle.

#include "app/core/app_handle.hpp"
#include "shell/shell.hpp"

namespace drovelith::app {

class ShellAppHandle final : public AppHandle {
 public:
  // Registers `state` with the shell's state registry, unless it already holds a SharedState, and
  // uses the registered one.
  ShellAppHandle(shell::AppHandle& shell, SharedState state);

  Result<void, std::string> emit(std::string_view name, const json::Value& payload) override;
  const SharedState& state() const override { return state_; }

  shell::AppHandle& shell() const { return shell_; }

 private:
  shell::AppHandle& shell_;
  const SharedState& state_;
};

}  // namespace drovelith::app
