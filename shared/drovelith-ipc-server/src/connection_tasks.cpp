#include "connection_tasks.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "drovelith/ipc/event_type.hpp"
#include "drovelith/ipc/execution.hpp"
#include "drovelith/ipc/response_payload.hpp"
#include "drovelith/ipc/version_check.hpp"
#include "drovelith/ipc/waiter.hpp"
#include "drovelith/support/clock.hpp"
#include "drovelith/support/handoff.hpp"

namespace drovelith::ipc::detail {

namespace asio = boost::asio;

namespace {

constexpr auto kReceiveLimitMs = static_cast<std::uint32_t>(kTaskPollInterval.count());

// Whether the task may start another pass: running, and its connection not ended.
bool live(const TaskCommon& common, const std::atomic<bool>& running) {
  return running.load(std::memory_order_acquire) && !common.generation->stop.stopped();
}

// The read side of the gate while the task's generation is current; empty when the generation
// has ended, and then the step must not be done. Uncontended, it is taken without suspending.
asio::awaitable<std::optional<RwLock::ReadGuard>> enter(const TaskCommon& common) {
  RwLock::ReadResult guard = common.gate->lock.try_read();
  if (!guard) {
    guard = co_await common.gate->lock.async_read();
    if (!guard) co_return std::nullopt;
  }
  if (common.generation->stop.stopped()) co_return std::nullopt;
  co_return std::optional<RwLock::ReadGuard>(std::move(guard).value());
}

// As enter, when the gate is free: the usual case, taken without a coroutine of its own. Empty
// when the gate is taken or the generation has ended (enter then waits or says so).
std::optional<RwLock::ReadGuard> try_enter(const TaskCommon& common) {
  RwLock::ReadResult guard = common.gate->lock.try_read();
  if (!guard || common.generation->stop.stopped()) return std::nullopt;
  return std::optional<RwLock::ReadGuard>(std::move(guard).value());
}

// The link is gone: connected false and the waiting requests (with `executions`, the execution
// waiters too, after them) answered with `reason`. Nothing when the connection has ended.
asio::awaitable<void> lose_link(const TaskCommon& common, std::atomic<bool>& connected, PendingRequests& requests,
                                PendingExecutions* executions, std::string_view reason) {
  auto step = co_await enter(common);
  if (!step) co_return;
  connected.store(false, std::memory_order_release);
  co_await requests.fail_all(std::string(reason));
  if (executions != nullptr) co_await executions->fail_all(std::string(reason));
}

// What the reader does with one decoded event before publishing it.
asio::awaitable<void> on_event(const TaskCommon& common, ReaderRefs& refs, const EventType& event) {
  const SteadyClock& clock = *common.clock;
  if (event.get_if<EventType::HeartbeatAck>() != nullptr) {
    // Its request_timestamp is not used: the arrival is what counts.
    auto step = co_await enter(common);
    if (!step) co_return;
    auto write = co_await refs.last_heartbeat_ack->async_write();
    if (write) **write = clock.now();
    co_return;
  }
  if (const auto* done = event.get_if<EventType::PythonExecutionCompleted>()) {
    auto step = co_await enter(common);
    if (!step) co_return;
    std::string id = done->execution_id;
    ExecutionOutcome outcome{done->success, done->output, done->error};
    co_await refs.pending_executions->complete(std::move(id), std::move(outcome));
    co_return;
  }
  if (const auto* check = event.get_if<EventType::VersionCheck>()) {
    VersionCheckOutcome verdict = check_bridge_version(check->bridge_version, refs.min_version);
    // The pause is counted from the moment the reply is queued: the writer may put the reply on
    // the pipe before this task runs again.
    const SteadyClock::time_point pause_end = clock.deadline_after(kIncompatiblePause);
    auto reply = IPCMessage::new_event(EventType(std::move(verdict.reply)));
    if (reply) {
      IPCMessage message = std::move(reply).value();
      // Waits for room; a closed queue drops the reply.
      auto queued = refs.outgoing_tx.try_send(std::move(message));
      if (!queued && queued.error().error == WaitError::would_block) {
        message = std::move(queued.error().value);
        queued = co_await refs.outgoing_tx.async_send(std::move(message));
      }
    }
    if (verdict.compatible) co_return;
    // The pause lets the refusal reach the plug-in before the link counts as gone; a connection
    // that ends meanwhile is left alone.
    const bool paused = co_await common.generation->stop.async_sleep_until(clock, pause_end);
    if (!paused) co_return;
    co_await lose_link(common, *refs.connected, *refs.pending_requests, nullptr, reason::kVersionIncompatible);
  }
}

// The writer's one alarm for its waits on the queue. A wait that ends early leaves the alarm
// armed: the next wait's limit is later still, so the alarm moves only when it goes off before
// the limit in force, and a stream of messages starts and cancels no timer per message. When the
// limit in force has passed, the wait is cancelled through the ticker's signal.
// REQUIRES: used on one strand, which is also `ex`, the executor the alarm calls back on.
class PollTicker {
 public:
  PollTicker(const SteadyClock& clock, asio::any_io_executor ex) : state_(std::make_shared<State>(clock, std::move(ex))) {}
  ~PollTicker() { state_->alarm.reset(); }
  PollTicker(const PollTicker&) = delete;
  PollTicker& operator=(const PollTicker&) = delete;

  // Starts timing a wait that must end by `deadline`; its operation is bound to the slot given.
  asio::cancellation_slot begin(SteadyClock::time_point deadline) {
    State& s = *state_;
    s.deadline = deadline;
    s.passed = false;
    if (!s.armed || s.at > deadline) arm(state_, deadline);
    return s.signal.slot();
  }

  // Ends the wait begun last; whether its limit was what ended it.
  bool end() {
    state_->deadline.reset();
    return std::exchange(state_->passed, false);
  }

 private:
  struct State {
    State(const SteadyClock& c, asio::any_io_executor e) : clock(c), ex(std::move(e)) {}
    const SteadyClock& clock;
    const asio::any_io_executor ex;
    asio::cancellation_signal signal;
    std::optional<SteadyClock::time_point> deadline;  // of the wait in progress
    bool passed = false;                              // that deadline ended it
    std::unique_ptr<SteadyClock::Alarm> alarm;
    SteadyClock::time_point at{};
    bool armed = false;
    std::uint64_t generation = 0;  // tells a late call of a replaced alarm from the current one
  };

  static void arm(const std::shared_ptr<State>& state, SteadyClock::time_point at) {
    State& s = *state;
    const std::uint64_t generation = ++s.generation;
    s.at = at;
    s.armed = true;
    s.alarm = s.clock.start_alarm(s.ex, at, [weak = std::weak_ptr<State>(state), generation] {
      auto locked = weak.lock();
      if (!locked || locked->generation != generation) return;
      locked->armed = false;
      if (!locked->deadline || locked->passed) return;
      if (*locked->deadline <= locked->clock.now()) {
        locked->passed = true;
        locked->signal.emit(asio::cancellation_type::terminal);
        return;
      }
      arm(locked, *locked->deadline);
    });
  }

  std::shared_ptr<State> state_;
};

// What the writer does with a message after a failed send: only that message is lost when it
// was too long for a frame; otherwise the link counts as gone.
asio::awaitable<void> after_failed_send(const TaskCommon& common, WriterRefs& refs, const IPCError& error) {
  if (error.get_if<IPCError::SerializationError>() != nullptr) co_return;
  co_await lose_link(common, *refs.connected, *refs.pending_requests, nullptr, reason::kConnectionLost);
}

// The rest of a message the taker wrote part of, and what a failure of it means.
asio::awaitable<void> finish_taken(TaskCommon common, WriterRefs refs, asio::awaitable<Result<void, IPCError>> rest) {
  auto sent = co_await std::move(rest);
  if (!sent) co_await after_failed_send(common, refs, sent.error());
}

// The writer's step for a message sent while it waits on the empty queue, done in the sender's
// call when it can be done without waiting: the exchange's request then reaches the pipe without
// waking the writer and putting it back to its wait. Whatever it cannot do at once (the slot
// taken, another thread, a full socket, a failed write) is left to the writer, which does it as
// ever. The writer is idle meanwhile, so frames keep their order: one sent while this one is
// written goes to the writer, which waits for the slot.
class WriterTaker final : public OutgoingQueue::Taker {
 public:
  WriterTaker(TaskCommon common, WriterRefs refs, asio::any_io_executor ex)
      : common_(std::move(common)), refs_(std::move(refs)), ex_(std::move(ex)) {}

  bool take(IPCMessage& message) override {
    if (!live(common_, *refs_.running) || !refs_.connected->load(std::memory_order_acquire)) return false;
    PipeTransport::SendNowResult now = refs_.transport->send_now(message, common_.generation->link);
    switch (now.status) {
      case PipeTransport::SendNow::not_now:
        return false;
      case PipeTransport::SendNow::sent:
        return true;
      case PipeTransport::SendNow::partial:
        asio::co_spawn(ex_, finish_taken(common_, refs_, std::move(now.rest)), asio::detached);
        return true;
    }
    return false;
  }

 private:
  const TaskCommon common_;
  const WriterRefs refs_;
  const asio::any_io_executor ex_;  // the writer's own
};

// Installs the writer's taker for the life of the task.
class TakerScope {
 public:
  TakerScope(OutgoingQueue::Receiver& queue, std::shared_ptr<WriterTaker> taker) : queue_(queue) {
    queue_.set_taker(std::move(taker));
  }
  ~TakerScope() { queue_.set_taker(nullptr); }
  TakerScope(const TakerScope&) = delete;
  TakerScope& operator=(const TakerScope&) = delete;

 private:
  OutgoingQueue::Receiver& queue_;
};

}  // namespace

asio::awaitable<void> writer_task(TaskCommon common, WriterRefs refs) {
  // The receiving end is held for the task's whole life.
  auto guard = co_await refs.outgoing_rx->async_lock();
  if (!guard) co_return;
  OutgoingQueue::Receiver& outgoing = **guard;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  PollTicker ticker(*common.clock, ex);
  // The taker holds no reference to the queue, which holds it.
  WriterRefs taker_refs = refs;
  taker_refs.outgoing_rx.reset();
  const TakerScope taker(outgoing, std::make_shared<WriterTaker>(common, std::move(taker_refs), ex));
  while (live(common, *refs.running)) {
    // A message already queued is taken inside the call; only an empty queue is waited on.
    auto next = outgoing.try_receive();
    bool limit_passed = false;
    if (!next && next.error() == WaitError::would_block) {
      const asio::cancellation_slot slot = ticker.begin(common.clock->deadline_after(kTaskPollInterval));
      next = co_await outgoing.async_receive(asio::bind_cancellation_slot(slot, asio::use_awaitable));
      limit_passed = ticker.end();
    }
    if (!next) {
      if (next.error() == WaitError::aborted && limit_passed) continue;  // nothing within 100 ms
      break;  // every sending end is gone
    }
    if (!refs.connected->load(std::memory_order_acquire)) continue;  // nobody to send it to
    auto sent = co_await refs.transport->send(*next, common.generation->link);
    if (!sent) co_await after_failed_send(common, refs, sent.error());
  }
}

asio::awaitable<void> reader_task(TaskCommon common, ReaderRefs refs) {
  while (live(common, *refs.running)) {
    auto received = co_await refs.transport->receive_frame(kReceiveLimitMs, common.generation->link);
    if (!received) {
      if (received.error().get_if<IPCError::ReceiveTimeout>() != nullptr) continue;
      co_await lose_link(common, *refs.connected, *refs.pending_requests, refs.pending_executions.get(),
                         reason::kConnectionLost);
      co_return;
    }
    // Decoded in place: an answer's payload is read straight from the frame, and only what is
    // published is copied into a message of its own.
    const Frame frame = std::move(received).value();
    auto view = IPCMessageView::from_binary(frame);
    if (!view) {
      co_await lose_link(common, *refs.connected, *refs.pending_requests, refs.pending_executions.get(),
                         reason::kConnectionLost);
      co_return;
    }
    switch (view->message_type) {
      case MessageType::Request:
        // The session's event loop answers it.
        refs.broadcast_tx.send(IPCMessage::from_view(*view));
        break;
      case MessageType::Response: {
        // Answers go to their waiters only, never to the subscribers; an undecodable one is lost.
        auto decoded = ResponsePayload::from_binary(view->payload);
        if (!decoded) break;
        std::optional<RwLock::ReadGuard> step = try_enter(common);
        if (!step) step = co_await enter(common);
        if (!step) break;
        // The waiter resumes inside this call where its executor allows.
        (void)refs.pending_requests->complete_now(std::move(decoded).value(), Handoff::at_once);
        break;
      }
      case MessageType::Event: {
        auto decoded = EventType::from_binary(view->payload);
        if (decoded) co_await on_event(common, refs, *decoded);
        // Published whatever the event, and also when it did not decode.
        refs.broadcast_tx.send(IPCMessage::from_view(*view));
        break;
      }
    }
  }
}

asio::awaitable<void> heartbeat_task(TaskCommon common, HeartbeatRefs refs) {
  const SteadyClock& clock = *common.clock;
  // Ticks keep their 10-s schedule from the first, which is at once; a late tick is not moved.
  SteadyClock::time_point tick = clock.now();
  while (live(common, *refs.running)) {
    const bool reached = co_await common.generation->stop.async_sleep_until(clock, tick);
    if (!reached) co_return;
    tick += kHeartbeatPeriod;

    auto beat = IPCMessage::new_event(EventType(EventType::Heartbeat{current_timestamp_ms()}));
    if (beat) {
      IPCMessage message = std::move(beat).value();
      auto queued = co_await refs.outgoing_tx.async_send(std::move(message));
      if (!queued) {
        if (queued.error().error == WaitError::closed) {
          co_await lose_link(common, *refs.connected, *refs.pending_requests, nullptr, reason::kHeartbeatSendFailed);
        }
        co_return;
      }
    }

    SteadyClock::time_point last_ack;
    {
      auto read = co_await refs.last_heartbeat_ack->async_read();
      if (!read) co_return;
      last_ack = **read;
    }
    if (elapsed_since(last_ack, clock.now()) > kHeartbeatAckLimit) {
      co_await lose_link(common, *refs.connected, *refs.pending_requests, nullptr, reason::kHeartbeatTimeout);
      co_return;
    }

    auto step = co_await enter(common);
    if (!step) co_return;
    co_await refs.pending_requests->remove_expired();
    co_await refs.pending_executions->remove_expired();
  }
}

}  // namespace drovelith::ipc::detail
