#include "app/copilot/event_subscriber.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include "drovelith/support/stderr_lines.hpp"

namespace drovelith::copilot {

namespace asio = boost::asio;

bool copilot_log_enabled() {
  static const bool enabled = std::getenv("DROVELITH_LOG") != nullptr;
  return enabled;
}

void copilot_log(std::string_view line) {
  // Every event passes here: a stalled reader of standard error must not hold up the run.
  if (copilot_log_enabled()) write_stderr_line("[copilot] " + std::string(line));
}

std::string describe_event_fields(const AgUiEvent& event) {
  if (!event.fields.is_object()) return "<invalid>";
  std::string out;
  write_json_value(event.fields, out);
  return out;
}

asio::awaitable<Result<void, std::string>> LoggingSubscriber::on_event(const AgUiEvent&) { co_return Result<void, std::string>(); }

asio::awaitable<Result<void, std::string>> LoggingSubscriber::on_event_sent(const AgUiEvent& event) {
  // Rendered only for a log that is written: every event of a stream passes here.
  if (copilot_log_enabled()) {
    copilot_log("SSE event sent: " + std::string(event_type_name(event.type)) + " " + describe_event_fields(event));
  }
  co_return Result<void, std::string>();
}

std::optional<json::Value> event_payload(const AgUiEvent& event) {
  if (!event.fields.is_object()) return std::nullopt;
  json::Value out = json::Value::object();
  out["type"] = std::string(event_type_name(event.type));
  for (const auto& [name, value] : event.fields.items()) out[name] = value;
  return out;
}

asio::awaitable<Result<void, std::string>> PageEventForwarder::on_event(const AgUiEvent&) { co_return Result<void, std::string>(); }

// The events waiting for the forwarder's emission task.
struct PageEventForwarder::Backlog {
  std::mutex mu;
  std::vector<AgUiEvent> events;  // guarded by mu
  bool task_pending = false;      // guarded by mu
};

PageEventForwarder::PageEventForwarder(std::shared_ptr<app::AppHandle> app)
    : app_(std::move(app)), backlog_(std::make_shared<Backlog>()) {}

asio::awaitable<Result<void, std::string>> PageEventForwarder::on_event_sent(const AgUiEvent& event) {
  bool start_task = false;
  {
    std::lock_guard lock(backlog_->mu);
    backlog_->events.push_back(event);
    start_task = !std::exchange(backlog_->task_pending, true);
  }
  if (start_task) {
    // A statement of its own: a co_await inside the call's arguments would double-destroy the
    // lambda's captures (a GCC 12 coroutine fault with temporaries).
    auto executor = co_await asio::this_coro::executor;
    asio::post(executor, [app = app_, backlog = backlog_] {
      std::vector<AgUiEvent> batch;
      {
        std::lock_guard lock(backlog->mu);
        batch.swap(backlog->events);
        backlog->task_pending = false;
      }
      for (const auto& e : batch) {
        if (auto payload = event_payload(e)) (void)app->emit(kSseEventSentEvent, *payload);
      }
    });
  }
  co_return Result<void, std::string>();
}

SubscriberList default_subscribers(std::shared_ptr<app::AppHandle> app) {
  SubscriberList list;
  list.push_back(std::make_unique<LoggingSubscriber>());
  list.push_back(std::make_unique<PageEventForwarder>(std::move(app)));
  return list;
}

asio::awaitable<void> notify_on_event(const SubscriberList& subscribers, const AgUiEvent& event) {
  for (const auto& s : subscribers) (void)co_await s->on_event(event);
}

asio::awaitable<void> notify_on_event_sent(const SubscriberList& subscribers, const AgUiEvent& event) {
  for (const auto& s : subscribers) (void)co_await s->on_event_sent(event);
}

}  // namespace drovelith::copilot
