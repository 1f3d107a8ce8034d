#include "app/session/supervisor.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <string>
#include <utility>

#include "app/session/event_loop.hpp"
#include "drovelith/ipc/waiter.hpp"
#include "drovelith/support/breadcrumbs.hpp"
#include "drovelith/support/oneshot.hpp"
#include "drovelith/support/sleep.hpp"

namespace drovelith::app {

namespace asio = boost::asio;

namespace {

using AcceptResult = Result<void, ipc::IPCError>;

// The event loop of one round, on a strand of its own so that its cancellation is delivered in
// order with its own steps. Cancelling twice is harmless.
class EventLoopTask {
 public:
  EventLoopTask(const asio::any_io_executor& ex, std::shared_ptr<AppHandle> app, SharedServer server)
      : signal_(std::make_shared<asio::cancellation_signal>()), strand_(asio::make_strand(ex)) {
    auto keep = signal_;
    asio::co_spawn(strand_, run_event_loop(std::move(app), std::move(server)),
                   asio::bind_cancellation_slot(signal_->slot(), [keep](std::exception_ptr) {}));
  }

  EventLoopTask(const EventLoopTask&) = delete;
  EventLoopTask& operator=(const EventLoopTask&) = delete;
  // However the round ends (a cancelled supervisor included), its loop ends with it.
  ~EventLoopTask() { cancel(); }

  void cancel() {
    auto signal = signal_;
    asio::post(strand_, [signal] { signal->emit(asio::cancellation_type::terminal); });
  }

 private:
  std::shared_ptr<asio::cancellation_signal> signal_;
  asio::strand<asio::any_io_executor> strand_;
};

asio::awaitable<void> accept_into(std::shared_ptr<SessionBridge> bridge, Oneshot<AcceptResult>::Sender tx) {
  auto accepted = co_await bridge->accept_connection();
  (void)tx.send(std::move(accepted));
}

json::Value server_status_payload(const std::optional<std::string>& error = std::nullopt) {
  json::Value v = json::Value::object();
  v["started"] = !error;
  v["error"] = error ? json::Value(*error) : json::Value(nullptr);
  return v;
}

}  // namespace

std::optional<SteadyClock::time_point> DisconnectGrace::due_at(SteadyClock::duration grace) const {
  if (!pending_disconnect_since) return std::nullopt;
  return *pending_disconnect_since + grace;
}

bool DisconnectGrace::take_due(SteadyClock::time_point now, SteadyClock::duration grace) {
  if (!pending_disconnect_since) return false;
  // Whole seconds elapsed above 7 is the same as at least 8 s elapsed.
  if (ipc::elapsed_since(*pending_disconnect_since, now) < grace) return false;
  pending_disconnect_since.reset();
  last_success_start.reset();
  return true;
}

bool DisconnectGrace::after_round(bool learned_version, bool left_connected, SteadyClock::time_point start,
                                  SteadyClock::time_point end, SteadyClock::time_point now,
                                  SteadyClock::duration quick_round) {
  if (learned_version) {
    pending_disconnect_since.reset();
    last_success_start = start;
  } else if (left_connected && !last_success_start) {
    // The editor was shown connected without a version: its leaving must be reported too.
    last_success_start = start;
  }
  if (!last_success_start) return false;
  // Fewer than 30 whole seconds is the same as less than 30 s.
  if (ipc::elapsed_since(*last_success_start, end) < quick_round) {
    if (!pending_disconnect_since) pending_disconnect_since = now;
    return false;
  }
  pending_disconnect_since.reset();
  last_success_start.reset();
  return true;
}

SessionSupervisor::SessionSupervisor(std::shared_ptr<AppHandle> app, std::shared_ptr<SessionBridge> bridge,
                                     SessionOptions options)
    : app_(std::move(app)), bridge_(std::move(bridge)), options_(std::move(options)), clock_(*options_.clock) {}

asio::awaitable<void> SessionSupervisor::pause(SteadyClock::duration d) {
  // A cancelled pause just ends early: the loop's next await reports the cancellation.
  auto slept = co_await sleep_for(clock_, d);
  (void)slept;
}

asio::awaitable<bool> SessionSupervisor::bridge_connected() {
  const SharedServer& server = app_->state().server;
  auto guard = co_await server->async_lock();
  co_return guard && (*guard)->is_connected();
}

asio::awaitable<void> SessionSupervisor::report_not_connected() {
  co_await update_ue_connection_status(app_, false, std::nullopt, std::nullopt);
}

asio::awaitable<AcceptResult> SessionSupervisor::accept_within_grace() {
  const auto due = marks_.due_at(options_.timings.grace);
  if (!due) co_return co_await bridge_->accept_connection();

  // A held-back report falls due while the editor has not come back: the accept runs as a task
  // of its own, and the wait for its result is bounded by the report's due time first.
  auto [tx, rx] = Oneshot<AcceptResult>::create(clock_);
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, accept_into(bridge_, std::move(tx)), asio::detached);
  const SteadyClock::time_point now = clock_.now();
  const SteadyClock::duration left = *due > now ? *due - now : SteadyClock::duration::zero();
  auto first = co_await rx.async_receive_for(left);
  if (first.ok()) co_return std::move(first).value();
  if (first.error() == WaitError::timed_out) {
    marks_.pending_disconnect_since.reset();
    marks_.last_success_start.reset();
    co_await report_not_connected();
    auto second = co_await rx.async_receive();
    if (second.ok()) co_return std::move(second).value();
  }
  co_return Err{ipc::IPCError{ipc::IPCError::ConnectionFailed{"Accept failed: the wait ended"}}};
}

asio::awaitable<Result<bool, ipc::IPCError>> SessionSupervisor::run_session() {
  const SharedServer server = app_->state().server;
  co_await bridge_->reset_for_session();

  auto started = co_await bridge_->start_async();
  if (!started.ok()) {
    const std::string text = started.error().to_string();
    track_error("ipc", "server_start_error: " + text);
    // The pages hear why the bridge is not listening (a runtime folder of the wrong mode, a name
    // in use), once for each new reason rather than at every retry.
    if (told_start_error_ != text) {
      (void)app_->emit(kIpcServerStatusEvent, server_status_payload(text));
      told_start_error_ = text;
    }
    co_return Err{std::move(started).error()};
  }
  told_start_error_.reset();
  // A failed emission changes nothing for the round.
  (void)app_->emit(kIpcServerStatusEvent, server_status_payload());

  auto accepted = co_await accept_within_grace();
  if (!accepted.ok()) co_return Err{std::move(accepted).error()};

  co_await bridge_->start_tasks();
  co_await update_ue_connection_status(app_, true, std::nullopt, std::nullopt);

  UEVersionInfo info = co_await fetch_ue_context(server, options_.fetch_lines);
  const bool got_version = info.version.has_value();
  if (got_version) {
    co_await update_ue_connection_status(app_, true, std::move(info.version), std::move(info.project_name));
  } else {
    co_await pause(options_.timings.recheck_pause);
    const bool still_connected = co_await bridge_connected();
    if (!still_connected) {
      // The editor went away before telling its version: no event loop, no stop; the next
      // round reuses the listener.
      co_await update_ue_connection_status(app_, false, std::nullopt, std::nullopt);
      co_await bridge_->disconnect();
      co_return false;
    }
    if (info.project_name) {
      co_await update_ue_connection_status(app_, true, std::nullopt, std::move(info.project_name));
    }
  }

  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  EventLoopTask loop(ex, app_, server);

  std::uint32_t misses = 0;
  for (;;) {
    co_await pause(options_.timings.health_period);
    const bool connected = co_await bridge_connected();
    if (connected) {
      misses = 0;
    } else if (++misses >= options_.timings.health_misses) {
      break;
    }
  }

  track_error("ipc", "connection_lost: confirmed after threshold checks");
  loop.cancel();
  co_await bridge_->stop();
  co_return got_version;
}

asio::awaitable<void> SessionSupervisor::run() {
  const SessionTimings& t = options_.timings;
  for (;;) {
    if (marks_.take_due(clock_.now(), t.grace)) co_await report_not_connected();

    const SteadyClock::time_point start = clock_.now();
    auto result = co_await run_session();
    const SteadyClock::time_point end = clock_.now();

    const bool got_version = result.ok() && result.value();
    if (!result.ok()) {
      // A round ended by the supervisor's own stop (the waiting accept cancelled) is no failure.
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return;
      track_error("ipc", "session_error: " + result.error().to_string());
    }
    bool left_connected = false;
    if (!got_version) {
      const UEConnectionInfo info = co_await read_ue_info(app_->state().ue_info);
      left_connected = info.connected;
    }
    if (marks_.after_round(got_version, left_connected, start, end, clock_.now(), t.quick_round)) {
      co_await report_not_connected();
    }
    const SteadyClock::duration wait = result.ok() ? t.pause_after_round : t.pause_after_failure;
    co_await pause(wait);
  }
}

asio::awaitable<void> ServerSessionBridge::reset_for_session() {
  auto guard = co_await server_->async_lock();
  if (!guard) co_return;
  co_await (*guard)->reset_for_session();
}

asio::awaitable<Result<void, ipc::IPCError>> ServerSessionBridge::start_async() {
  auto guard = co_await server_->async_lock();
  if (!guard) co_return Err{ipc::cancelled_error()};
  co_return co_await (*guard)->start_async();
}

asio::awaitable<Result<void, ipc::IPCError>> ServerSessionBridge::accept_connection() {
  std::optional<asio::awaitable<Result<void, ipc::IPCError>>> accepted;
  {
    // The operation takes its references now; the wait itself runs without the mutex.
    auto guard = co_await server_->async_lock();
    if (!guard) co_return Err{ipc::cancelled_error()};
    accepted.emplace((*guard)->accept_connection());
  }
  co_return co_await std::move(*accepted);
}

asio::awaitable<void> ServerSessionBridge::start_tasks() {
  auto guard = co_await server_->async_lock();
  if (!guard) co_return;
  co_await (*guard)->start_tasks();
}

asio::awaitable<void> ServerSessionBridge::disconnect() {
  auto guard = co_await server_->async_lock();
  if (!guard) co_return;
  co_await (*guard)->disconnect();
}

asio::awaitable<void> ServerSessionBridge::stop() {
  auto guard = co_await server_->async_lock();
  if (!guard) co_return;
  co_await (*guard)->stop();
}

asio::awaitable<void> ipc_session_supervisor(std::shared_ptr<AppHandle> app) {
  auto bridge = std::make_shared<ServerSessionBridge>(app->state().server);
  SessionSupervisor supervisor(std::move(app), std::move(bridge));
  co_await supervisor.run();
}

asio::awaitable<void> ipc_session_supervisor(std::shared_ptr<AppHandle> app, std::shared_ptr<SessionBridge> bridge,
                                             SessionOptions options) {
  SessionSupervisor supervisor(std::move(app), std::move(bridge), std::move(options));
  co_await supervisor.run();
}

}  // namespace drovelith::app
