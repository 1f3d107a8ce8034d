#pragma once
// Helpers for the server and table suites: a scenario coroutine run on an io_context served by a
// chosen number of threads, spawned operations with a visible outcome, polling for a condition,
// and FakeEditor, an in-process stand-in for the connection that plays the writer and reader:
// it takes messages off the outgoing queue and answers them through the request table.
//
// A scenario runs on the io_context's plain executor and is handed a counting executor for the
// work it starts, so that it can wait until that work is idle before it moves a manual clock
// (until_idle, advance_when_idle in counting_executor.hpp).
//
// g++ 12 destroys an aggregate temporary (a braced record, a lambda with captures) that appears
// inside a co_await expression twice. The suites therefore name such values before awaiting
// with them; closures that capture only by reference are harmless.

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/counting_executor.hpp"
#include "tests/support/run_coroutine.hpp"
#include "drovelith/ipc/server.hpp"

// Fatal checks inside coroutines, where ASSERT_* (which returns) cannot be used.
#define CO_ASSERT_TRUE(cond)                       \
  do {                                             \
    if (!(cond)) {                                 \
      ADD_FAILURE() << "expected true: " #cond;    \
      co_return;                                   \
    }                                              \
  } while (0)

namespace drovelith::ipc::testing {

namespace asio = boost::asio;

using drovelith::testing::advance_when_idle;
using drovelith::testing::counting_executor;
using drovelith::testing::until_idle;

// Where a spawned operation's result lands.
template <class T>
struct Outcome {
  std::optional<T> value;  // written before done is set
  std::exception_ptr error;
  std::atomic<bool> done{false};
};

// Spawns `op` on `ex`; the result shows in the returned Outcome.
template <class T>
std::shared_ptr<Outcome<T>> start(const asio::any_io_executor& ex, asio::awaitable<T> op) {
  auto out = std::make_shared<Outcome<T>>();
  auto body = [](asio::awaitable<T> op, std::shared_ptr<Outcome<T>> out) -> asio::awaitable<void> {
    out->value.emplace(co_await std::move(op));
  };
  asio::co_spawn(ex, body(std::move(op), out), [out](std::exception_ptr e) {
    out->error = e;
    out->done.store(true, std::memory_order_release);
  });
  return out;
}

inline std::shared_ptr<Outcome<bool>> start(const asio::any_io_executor& ex, asio::awaitable<void> op) {
  auto out = std::make_shared<Outcome<bool>>();
  asio::co_spawn(ex, std::move(op), [out](std::exception_ptr e) {
    out->error = e;
    if (!e) out->value.emplace(true);
    out->done.store(true, std::memory_order_release);
  });
  return out;
}

template <class T>
bool finished(const std::shared_ptr<Outcome<T>>& out) {
  return out->done.load(std::memory_order_acquire);
}

// Lets other handlers run once.
inline asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Lets other handlers run `rounds` times: long enough for any handler that is already due to
// complete, given that nothing it waits for is still to come.
inline asio::awaitable<void> settle(int rounds = 64) {
  for (int i = 0; i < rounds; ++i) co_await yield();
}

// Yields until `pred` holds; a failure (and false) if it never does.
inline asio::awaitable<bool> until(std::function<bool()> pred, const char* what = "condition") {
  for (int i = 0; i < 200000; ++i) {
    if (pred()) co_return true;
    co_await yield();
  }
  ADD_FAILURE() << "gave up waiting for " << what;
  co_return false;
}

// The same for a condition that has to be awaited.
inline asio::awaitable<bool> until_async(std::function<asio::awaitable<bool>()> pred, const char* what = "condition") {
  for (int i = 0; i < 200000; ++i) {
    if (co_await pred()) co_return true;
    co_await yield();
  }
  ADD_FAILURE() << "gave up waiting for " << what;
  co_return false;
}

template <class T>
asio::awaitable<bool> until_done(std::shared_ptr<Outcome<T>> out) {
  std::function<bool()> done = [out] { return finished(out); };
  co_return co_await until(std::move(done), "an operation to finish");
}

// Runs the coroutine made by `scenario` with run_coroutine on `ctx`, served by `threads` threads,
// until everything it started has finished. The scenario itself runs on the plain executor; the
// one it is given counts what it starts there (see until_idle). A scenario that leaves a wait
// behind, takes longer than `limit` or throws fails the test; nothing escapes, so the caller can
// release what the scenario's work holds before `ctx` goes.
inline void run_scenario_on(asio::io_context& ctx, int threads,
                            const std::function<asio::awaitable<void>(asio::any_io_executor)>& scenario,
                            std::chrono::seconds limit) {
  try {
    drovelith::testing::run_coroutine(ctx, scenario(counting_executor(ctx)), threads, limit);
  } catch (const drovelith::testing::CoroutineDidNotFinish& e) {
    ADD_FAILURE() << "the scenario did not finish in time: " << e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "scenario threw: " << e.what();
  } catch (...) {
    ADD_FAILURE() << "the scenario threw";
  }
}

// The same on a fresh io_context.
inline void run_scenario(int threads, std::function<asio::awaitable<void>(asio::any_io_executor)> scenario,
                         std::chrono::seconds limit = std::chrono::seconds(60)) {
  asio::io_context ctx(threads);
  run_scenario_on(ctx, threads, scenario, limit);
}

// The editor end of the bridge, in process. run() holds the outgoing queue's receiving end as
// the writer task does, records every message and, when `reply` gives an answer for a request,
// completes it through the request table as the reader task does. It ends when the queue is
// closed and drained (every sending end gone).
class FakeEditor {
 public:
  // nullopt: leave the request unanswered.
  using Reply = std::function<std::optional<ResponsePayload>(const IPCMessage&, const RequestType&)>;

  FakeEditor(const IPCServer& server, Reply reply)
      : rx_(server.outgoing_rx), requests_(server.pending_requests), reply_(std::move(reply)) {}

  static asio::awaitable<void> run(std::shared_ptr<FakeEditor> self) {
    auto guard = co_await self->rx_->async_lock();
    if (!guard) co_return;
    for (;;) {
      auto message = co_await (*guard)->async_receive();
      if (!message) break;
      auto request = RequestType::from_binary(message->payload);
      std::optional<ResponsePayload> answer;
      if (request && self->reply_) answer = self->reply_(*message, *request);
      {
        std::lock_guard lk(self->mu_);
        self->seen_.push_back(std::move(message).value());
      }
      if (answer) co_await self->requests_->complete(std::move(*answer));
    }
  }

  std::size_t seen_count() const {
    std::lock_guard lk(mu_);
    return seen_.size();
  }
  // REQUIRES: i < seen_count().
  IPCMessage seen(std::size_t i) const {
    std::lock_guard lk(mu_);
    return seen_.at(i);
  }

 private:
  std::shared_ptr<Guarded<OutgoingQueue::Receiver>> rx_;
  std::shared_ptr<PendingRequests> requests_;
  Reply reply_;
  mutable std::mutex mu_;
  std::vector<IPCMessage> seen_;
};

// Starts a FakeEditor on `server`'s current queue.
inline std::shared_ptr<FakeEditor> start_editor(const asio::any_io_executor& ex, const IPCServer& server,
                                                FakeEditor::Reply reply) {
  auto editor = std::make_shared<FakeEditor>(server, std::move(reply));
  asio::co_spawn(ex, FakeEditor::run(editor), [](std::exception_ptr e) {
    if (e) ADD_FAILURE() << "the fake editor threw";
  });
  return editor;
}

// An answer from the editor to `message`.
inline ResponsePayload answer_to(const IPCMessage& message, bool success, std::optional<std::string> data,
                                 std::optional<std::string> error) {
  ResponsePayload r;
  r.request_id = message.id;
  r.success = success;
  if (data) r.data.emplace(data->begin(), data->end());
  r.error = std::move(error);
  r.reply_flag = true;
  return r;
}

// The thread counts every suite runs with: one (deterministic order) and four.
inline const auto kThreadCounts = ::testing::Values(1, 4);

}  // namespace drovelith::ipc::testing
