#pragma once
// Observers of an agent run's events. Every event a run sends is shown to the run's subscribers
// twice: `on_event` just before it is handed to the event stream and `on_event_sent` just after
// the stream's consumer has taken it. Observers can neither change nor hold back an event, and
// their failures never reach the run.
//
// Two observers exist: LoggingSubscriber writes a debug line per sent event, and
// PageEventForwarder mirrors every sent event to all pages as the page event "sse-event-sent"
// (payload: the event's JSON object, "type" first), from a short task of its own, so a slow
// page never slows the stream.
//
// Thread-safety: a subscriber list belongs to one run and is used by that run's task only. The
// mirror tasks share nothing but the application handle, which is safe from any thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/agui/events.hpp"
#include "app/core/app_handle.hpp"
#include "drovelith/support/result.hpp"

namespace drovelith::copilot {

inline constexpr std::string_view kSseEventSentEvent = "sse-event-sent";

// A debug line of the copilot; written to standard error only while DROVELITH_LOG is set.
void copilot_log(std::string_view line);
// Whether copilot_log writes anything, so that a caller can skip building its line.
bool copilot_log_enabled();

class EventSubscriber {
 public:
  virtual ~EventSubscriber() = default;
  // Before `event` is written to the stream. `event` is valid only for the call.
  virtual boost::asio::awaitable<Result<void, std::string>> on_event(const AgUiEvent& event) = 0;
  // After the stream's consumer has taken `event`.
  virtual boost::asio::awaitable<Result<void, std::string>> on_event_sent(const AgUiEvent& event) = 0;
};

using SubscriberList = std::vector<std::unique_ptr<EventSubscriber>>;

// The text a LoggingSubscriber writes for `event`: its fields alone as compact JSON, or
// "<invalid>" when they cannot be written.
std::string describe_event_fields(const AgUiEvent& event);

class LoggingSubscriber final : public EventSubscriber {
 public:
  boost::asio::awaitable<Result<void, std::string>> on_event(const AgUiEvent& event) override;
  boost::asio::awaitable<Result<void, std::string>> on_event_sent(const AgUiEvent& event) override;
};

// The event as the pages receive it: {"type": NAME, ...fields}; nothing when the fields are not
// an object (such an event is not mirrored).
std::optional<json::Value> event_payload(const AgUiEvent& event);

class PageEventForwarder final : public EventSubscriber {
 public:
  explicit PageEventForwarder(std::shared_ptr<app::AppHandle> app);
  boost::asio::awaitable<Result<void, std::string>> on_event(const AgUiEvent& event) override;
  // Queues a copy of the event for a task on the caller's executor that emits "sse-event-sent"
  // for every queued event, in order; completes at once, without waiting for the emission. A
  // task is started only when none is pending, so a burst of events costs one task.
  boost::asio::awaitable<Result<void, std::string>> on_event_sent(const AgUiEvent& event) override;

 private:
  struct Backlog;
  std::shared_ptr<app::AppHandle> app_;
  std::shared_ptr<Backlog> backlog_;  // shared with the pending task
};

// A run's list: a LoggingSubscriber, then a PageEventForwarder with `app`.
SubscriberList default_subscribers(std::shared_ptr<app::AppHandle> app);

// Each subscriber's on_event (resp. on_event_sent) in list order, one after the other; an error
// result is dropped and the next subscriber follows. Never fails.
boost::asio::awaitable<void> notify_on_event(const SubscriberList& subscribers, const AgUiEvent& event);
boost::asio::awaitable<void> notify_on_event_sent(const SubscriberList& subscribers, const AgUiEvent& event);

}  // namespace drovelith::copilot
