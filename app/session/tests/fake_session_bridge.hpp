#pragma once
// FakeSessionBridge: the bridge operations of a session round without a pipe, on the real server
// object of the shared state. The test decides what each start and accept gives; an accepted
// "editor" is a TestEditor on the round's outgoing queue that answers the application's requests
// with the test's reply function; the test drops the link as a connection task would notice it
// (connected false, waiting requests failed with "CONNECTION_LOST"). stop pauses 500 ms on the
// clock, as the real one does.
//
// Thread-safety: the scripting calls may be made from the test coroutine while the supervisor
// runs on other threads.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "app/session/supervisor.hpp"
#include "drovelith/support/bounded_queue.hpp"
#include "drovelith/support/oneshot.hpp"
#include "tests/support/session_test_support.hpp"

namespace drovelith::app::testing {

class FakeSessionBridge final : public SessionBridge, public std::enable_shared_from_this<FakeSessionBridge> {
 public:
  struct Counts {
    int resets = 0;
    int starts = 0;
    int accepts = 0;  // accepts that succeeded
    int tasks = 0;
    int disconnects = 0;
    int stops = 0;
  };

  FakeSessionBridge(SharedState state, const SteadyClock& clock, asio::any_io_executor ex)
      : state_(std::move(state)), clock_(clock), ex_(std::move(ex)) {
    // The handles a connection task would hold: drop_link must not wait for the server's mutex,
    // which the code under test may hold across an exchange.
    auto server = state_.server->try_lock();
    connected_ = (*server)->connected;
    pending_requests_ = (*server)->pending_requests;
    auto [tx, rx] = BoundedQueue<Plan>::create(16, clock);
    plans_tx_.emplace(std::move(tx));
    plans_rx_.emplace(std::move(rx));
  }

  // Every later start fails with `error` (none: starts succeed).
  void set_start_error(std::optional<ipc::IPCError> error) {
    std::lock_guard lk(mu_);
    start_error_ = std::move(error);
  }
  // The waiting (or next) accept succeeds with an editor that answers with `reply`.
  void connect(TestEditor::Reply reply) { (void)plans_tx_->try_send(Plan{std::nullopt, std::move(reply)}); }
  // The waiting (or next) accept fails with `error`.
  void fail_accept(ipc::IPCError error) { (void)plans_tx_->try_send(Plan{std::move(error), {}}); }
  // The link is lost as the reader task notices it.
  void drop_link() {
    connected_->store(false);
    asio::co_spawn(ex_, pending_requests_->fail_all(std::string(ipc::reason::kConnectionLost)), asio::detached);
  }
  // Ends the waiting accept, and every later one, with an error.
  void shut_down() { plans_rx_->close(); }

  Counts counts() const {
    std::lock_guard lk(mu_);
    return counts_;
  }

  asio::awaitable<void> reset_for_session() override {
    auto guard = co_await state_.server->async_lock();
    if (!guard) co_return;
    co_await (*guard)->reset_for_session();
    bump(&Counts::resets);
  }
  asio::awaitable<Result<void, ipc::IPCError>> start_async() override {
    auto guard = co_await state_.server->async_lock();
    bump(&Counts::starts);
    std::optional<ipc::IPCError> error;
    {
      std::lock_guard lk(mu_);
      error = start_error_;
    }
    if (error) co_return Err{*error};
    co_return Result<void, ipc::IPCError>();
  }
  asio::awaitable<Result<void, ipc::IPCError>> accept_connection() override {
    auto plan = co_await plans_rx_->async_receive();
    if (!plan) co_return Err{ipc::IPCError{ipc::IPCError::ConnectionFailed{"Accept failed: shut down"}}};
    if (plan->error) co_return Err{*plan->error};
    auto guard = co_await state_.server->async_lock();
    if (!guard) co_return Err{ipc::IPCError{ipc::IPCError::ConnectionFailed{"Accept failed: cancelled"}}};
    ipc::IPCServer& s = **guard;
    s.connected->store(true);
    auto editor = std::make_shared<TestEditor>(s, std::move(plan->reply), TestEditor::Observe{});
    asio::co_spawn(ex_, TestEditor::run(editor), asio::detached);
    bump(&Counts::accepts);
    co_return Result<void, ipc::IPCError>();
  }
  asio::awaitable<void> start_tasks() override {
    auto guard = co_await state_.server->async_lock();
    if (guard) (*guard)->running->store(true);
    bump(&Counts::tasks);
  }
  asio::awaitable<void> disconnect() override {
    auto guard = co_await state_.server->async_lock();
    if (guard) (*guard)->connected->store(false);
    bump(&Counts::disconnects);
  }
  asio::awaitable<void> stop() override {
    auto guard = co_await state_.server->async_lock();
    if (!guard) co_return;
    ipc::IPCServer& s = **guard;
    s.running->store(false);
    s.connected->store(false);
    co_await s.pending_executions->fail_all(std::string(ipc::reason::kServerStopped));
    auto [tx, rx] = Oneshot<bool>::create(clock_);
    auto paused = co_await rx.async_receive_for(std::chrono::milliseconds(500));
    (void)paused;
    bump(&Counts::stops);
  }

 private:
  struct Plan {
    std::optional<ipc::IPCError> error;
    TestEditor::Reply reply;
  };

  void bump(int Counts::*field) {
    std::lock_guard lk(mu_);
    ++(counts_.*field);
  }

  const SharedState state_;
  const SteadyClock& clock_;
  const asio::any_io_executor ex_;
  std::shared_ptr<std::atomic<bool>> connected_;
  std::shared_ptr<ipc::PendingRequests> pending_requests_;
  std::optional<BoundedQueue<Plan>::Sender> plans_tx_;
  std::optional<BoundedQueue<Plan>::Receiver> plans_rx_;
  mutable std::mutex mu_;
  std::optional<ipc::IPCError> start_error_;  // guarded by mu_
  Counts counts_;                             // guarded by mu_
};

}  // namespace drovelith::app::testing
