#pragma once
// A global-shortcut facility for tests: it grabs nothing from the desktop, records every call with
// its outcome, can be told to refuse registrations, and lets the test press a registered shortcut.
//
// Thread-safety: every method may be called from any thread. `press` runs the handler on the
// calling thread without the fake's lock held.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/global_shortcut.hpp"

namespace drovelith::platform {

class FakeGlobalShortcuts final : public GlobalShortcuts {
 public:
  struct Call {
    enum class Kind { Register, Unregister };
    Kind kind;
    std::string shortcut;  // shortcut_text of the shortcut
    bool succeeded;
    bool operator==(const Call&) const = default;
  };

  Result<void, std::string> register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) override;
  Result<void, std::string> unregister_shortcut(const Shortcut& shortcut) override;

  // Registrations of `shortcut` fail with `error` from now on, as if another application held it.
  void refuse(const Shortcut& shortcut, std::string error);
  // Every registration fails with `error` from now on; an empty optional accepts again.
  void refuse_all(std::optional<std::string> error);

  // Runs at the start of every register and unregister call, without the fake's lock held: for
  // tests that widen the window in which concurrent callers could interleave.
  void set_call_hook(std::function<void()> hook);

  std::vector<Call> calls() const;
  void clear_calls();
  // shortcut_text of every registered shortcut, in the order of registration.
  std::vector<std::string> registered() const;

  // Runs the handler of `shortcut` as the desktop would on a key event. False when `shortcut` is
  // not registered.
  bool press(const Shortcut& shortcut, ShortcutState state = ShortcutState::Pressed);

 private:
  struct Entry {
    Shortcut shortcut;
    ShortcutHandler handler;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::vector<Call> calls_;
  std::vector<std::pair<Shortcut, std::string>> refused_;
  std::optional<std::string> refuse_all_;
  std::function<void()> hook_;

  void run_hook();
};

}  // namespace drovelith::platform
