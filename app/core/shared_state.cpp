/*
 * Builds the shared state, copies and serialises the connection record, and implements the handle
 * that records page events in memory. Copies of the state reach the same server and locked values
 * through shared pointers. The recording handle keeps its events, failure text and refusal count
 * under one mutex, and its readers return copies, so later emissions don't change a result already
 * handed out.
 */
#include "app/core/shared_state.hpp"

#include "app/core/app_handle.hpp"

namespace drovelith::app {

json::Value UEConnectionInfo::to_json() const {
  json::Value v = json::Value::object();
  v["connected"] = connected;
  v["version"] = json::optional_value(version);
  v["projectName"] = json::optional_value(project_name);
  return v;
}

SharedState SharedState::create(std::string_view pipe_name, const SteadyClock& clock) {
  SharedState s;
  // The first clock times the mutex; the name and the second clock go to the server.
  s.server = std::make_shared<Guarded<ipc::IPCServer>>(clock, std::string(pipe_name), clock);
  s.ue_info = std::make_shared<RwGuarded<UEConnectionInfo>>();
  s.copilot_port = std::make_shared<RwGuarded<CopilotServerPort>>();
  return s;
}

boost::asio::awaitable<UEConnectionInfo> read_ue_info(SharedUEInfo info) {
  UEConnectionInfo copy;
  auto guard = co_await info->async_read();
  // Without the read lock the copy keeps its defaults, so the caller sees a disconnected editor.
  if (guard) copy = **guard;
  co_return copy;
}

RecordingAppHandle::RecordingAppHandle(SharedState state, const SteadyClock& clock)
    : state_(std::move(state)), clock_(clock) {}

Result<void, std::string> RecordingAppHandle::emit(std::string_view name, const json::Value& payload) {
  std::lock_guard lk(mu_);
  if (failure_) {
    ++failed_;
    return Err{*failure_};
  }
  // The clock is read under the mutex, so the stored times follow the order of the events.
  events_.push_back(PageEvent{std::string(name), payload, clock_.now()});
  return {};
}

std::vector<PageEvent> RecordingAppHandle::events() const {
  std::lock_guard lk(mu_);
  return events_;
}

std::vector<PageEvent> RecordingAppHandle::events_named(std::string_view name) const {
  std::lock_guard lk(mu_);
  std::vector<PageEvent> out;
  for (const auto& e : events_) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

std::size_t RecordingAppHandle::event_count() const {
  std::lock_guard lk(mu_);
  return events_.size();
}

std::size_t RecordingAppHandle::failed_emits() const {
  std::lock_guard lk(mu_);
  return failed_;
}

void RecordingAppHandle::set_emit_failure(std::optional<std::string> error) {
  std::lock_guard lk(mu_);
  failure_ = std::move(error);
}

}  // namespace drovelith::app
