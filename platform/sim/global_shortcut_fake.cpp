#include "platform/sim/global_shortcut_fake.hpp"

namespace drovelith::platform {

void FakeGlobalShortcuts::run_hook() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hook = hook_;
  }
  if (hook) hook();
}

void FakeGlobalShortcuts::set_call_hook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = std::move(hook);
}

Result<void, std::string> FakeGlobalShortcuts::register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) {
  run_hook();
  const std::string name = shortcut_text(shortcut);
  std::lock_guard<std::mutex> lock(mutex_);
  std::optional<std::string> error = refuse_all_;
  for (const auto& [refused, why] : refused_) {
    if (!error && refused == shortcut) error = why;
  }
  for (const auto& e : entries_) {
    if (!error && e.shortcut == shortcut) error = name + " is already registered";
  }
  calls_.push_back({Call::Kind::Register, name, !error});
  if (error) return Err{*error};
  entries_.push_back({shortcut, std::move(handler)});
  return {};
}

Result<void, std::string> FakeGlobalShortcuts::unregister_shortcut(const Shortcut& shortcut) {
  run_hook();
  const std::string name = shortcut_text(shortcut);
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->shortcut == shortcut) {
      entries_.erase(it);
      calls_.push_back({Call::Kind::Unregister, name, true});
      return {};
    }
  }
  calls_.push_back({Call::Kind::Unregister, name, false});
  return Err{name + " is not registered"};
}

void FakeGlobalShortcuts::refuse(const Shortcut& shortcut, std::string error) {
  std::lock_guard<std::mutex> lock(mutex_);
  refused_.emplace_back(shortcut, std::move(error));
}

void FakeGlobalShortcuts::refuse_all(std::optional<std::string> error) {
  std::lock_guard<std::mutex> lock(mutex_);
  refuse_all_ = std::move(error);
}

std::vector<FakeGlobalShortcuts::Call> FakeGlobalShortcuts::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

void FakeGlobalShortcuts::clear_calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

std::vector<std::string> FakeGlobalShortcuts::registered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& e : entries_) out.push_back(shortcut_text(e.shortcut));
  return out;
}

bool FakeGlobalShortcuts::press(const Shortcut& shortcut, ShortcutState state) {
  ShortcutHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& e : entries_) {
      if (e.shortcut == shortcut) handler = e.handler;
    }
  }
  if (!handler) return false;
  handler(shortcut, state);
  return true;
}

}  // namespace drovelith::platform
