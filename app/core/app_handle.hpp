#pragma once
// AppHandle: what the back end's tasks and commands hold of the running application: the shared
// state made at start-up, and the emission of page events ("ue-connection-changed",
// "ipc-server-status", ...) to every open page. The desktop shell provides the real handle; tests
// use RecordingAppHandle, which keeps every event with the time it was emitted.
//
// Handles are shared (std::shared_ptr); a task that outlives its caller keeps its own copy.
//
// Thread-safety: every member may be called from any thread at any time; emissions from one
// thread reach the pages in the order they were made.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/shared_state.hpp"
#include "drovelith/support/json_reader.hpp"
#include "drovelith/support/result.hpp"
#include "drovelith/support/steady_clock.hpp"

namespace drovelith::app {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends the page event `name` with `payload` to every page. Fails with the shell's error text
  // when the event could not be handed over; callers that only inform the pages ignore that.
  virtual Result<void, std::string> emit(std::string_view name, const json::Value& payload) = 0;

  // The shared state; valid as long as the handle.
  virtual const SharedState& state() const = 0;
};

// One emitted page event.
struct PageEvent {
  std::string name;
  json::Value payload;
  SteadyClock::time_point at;  // on the handle's clock
};

// A handle that records every emission instead of reaching pages; for tests.
class RecordingAppHandle final : public AppHandle {
 public:
  explicit RecordingAppHandle(SharedState state, const SteadyClock& clock = system_steady_clock());

  // Records the event, or, while a failure is set, records nothing and fails with its text.
  Result<void, std::string> emit(std::string_view name, const json::Value& payload) override;
  const SharedState& state() const override { return state_; }

  // Every recorded event, oldest first.
  std::vector<PageEvent> events() const;
  // Those named `name`, oldest first.
  std::vector<PageEvent> events_named(std::string_view name) const;
  std::size_t event_count() const;
  // Emissions refused while a failure was set.
  std::size_t failed_emits() const;

  // From now on every emission fails with `error` (none: emissions succeed again).
  void set_emit_failure(std::optional<std::string> error);

 private:
  const SharedState state_;
  const SteadyClock& clock_;
  mutable std::mutex mu_;
  std::vector<PageEvent> events_;       // guarded by mu_
  std::optional<std::string> failure_;  // guarded by mu_
  std::size_t failed_ = 0;              // guarded by mu_
};

}  // namespace drovelith::app
