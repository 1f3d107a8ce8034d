#pragma once
// StateRegistry: the values the start-up makes once and every command, task and handler may look
// up later, one per type. The first value managed for a type is kept; a later one for the same
// type is refused and dropped, so a value once handed out never changes under its holders.
//
// Values are held by the registry for its whole life; references handed out stay valid as long as
// the registry. Thread-safety: every member may be called from any thread.

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>
#include <utility>

namespace drovelith::shell {

class StateRegistry {
 public:
  StateRegistry() = default;
  StateRegistry(const StateRegistry&) = delete;
  StateRegistry& operator=(const StateRegistry&) = delete;

  // Keeps `value` as the state of type T. Returns false, keeping the earlier value, when the
  // registry already holds a T.
  template <class T>
  bool manage(T value) {
    std::lock_guard lock(mu_);
    auto [it, inserted] = values_.try_emplace(std::type_index(typeid(T)));
    if (inserted) it->second = std::make_shared<T>(std::move(value));
    return inserted;
  }

  // The state of type T, or nullptr when none was managed.
  template <class T>
  T* try_get() const {
    std::lock_guard lock(mu_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  // REQUIRES: a T was managed.
  template <class T>
  T& get() const {
    return *try_get<T>();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::type_index, std::shared_ptr<void>> values_;  // guarded by mu_
};

}  // namespace drovelith::shell
