// Cancellation of every kind of wait, as one table: a cancelled wait completes with
// WaitError::aborted and leaves its wait list; a hand-over that races the cancellation loses
// nothing; and a wait that loses an `||` race against a timer is removed.

#include <gtest/gtest.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "tests/support/async_test_support.hpp"
#include "drovelith/support/async_mutex.hpp"
#include "drovelith/support/bounded_queue.hpp"
#include "drovelith/support/broadcast.hpp"
#include "drovelith/support/cancellation_token.hpp"
#include "drovelith/support/oneshot.hpp"
#include "drovelith/support/rw_lock.hpp"

namespace drovelith {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::drain;
using testing::spawn;

// One primitive set up so that wait() has to wait.
class WaitCase {
 public:
  virtual ~WaitCase() = default;
  // The wait under test: empty on success, else its error.
  virtual asio::awaitable<std::optional<WaitError>> wait() = 0;
  // Waits queued on the primitive right now.
  virtual std::size_t waiters() const = 0;
  // Gives the queued wait what it waits for, from outside the io_context.
  virtual void hand_over() = 0;
  // After hand_over() raced a cancellation that ended with `result`: what was handed over is
  // either with the wait or available again.
  virtual void expect_nothing_lost(std::optional<WaitError> result) = 0;
  // After a plain cancellation: the primitive works as if the wait had never been.
  virtual void expect_still_works() = 0;
};

std::optional<WaitError> error_of(const auto& r) {
  if (r.ok()) return std::nullopt;
  return r.error();
}

class MutexLock : public WaitCase {
 public:
  explicit MutexLock(bool timed) : timed_(timed) {}
  asio::awaitable<std::optional<WaitError>> wait() override {
    // (No co_await inside ?: — g++ 12 miscompiles it.)
    AsyncMutex::LockResult r = Err{WaitError::aborted};
    if (timed_) {
      r = co_await m_.async_lock_for(1h);
    } else {
      r = co_await m_.async_lock();
    }
    auto e = error_of(r);
    if (r.ok()) got_ = std::move(r).value();
    co_return e;
  }
  std::size_t waiters() const override { return m_.waiter_count(); }
  void hand_over() override { held_.unlock(); }
  void expect_nothing_lost(std::optional<WaitError> result) override {
    if (result) {
      EXPECT_FALSE(m_.is_locked());  // passed on, not leaked
    } else {
      EXPECT_TRUE(got_.owns_lock());
    }
  }
  void expect_still_works() override {
    EXPECT_TRUE(m_.is_locked());
    held_.unlock();
    EXPECT_FALSE(m_.is_locked());
    EXPECT_TRUE(m_.try_lock().ok());
  }

 private:
  bool timed_;
  AsyncMutex m_;
  AsyncMutex::Guard held_ = std::move(m_.try_lock()).value();
  AsyncMutex::Guard got_;
};

class RwRead : public WaitCase {
 public:
  asio::awaitable<std::optional<WaitError>> wait() override {
    auto r = co_await lock_.async_read();
    auto e = error_of(r);
    if (r.ok()) got_ = std::move(r).value();
    co_return e;
  }
  std::size_t waiters() const override { return lock_.waiter_count(); }
  void hand_over() override { writer_.unlock(); }
  void expect_nothing_lost(std::optional<WaitError> result) override {
    EXPECT_EQ(lock_.try_write().ok(), result.has_value());
  }
  void expect_still_works() override {
    writer_.unlock();
    EXPECT_TRUE(lock_.try_write().ok());
  }

 private:
  RwLock lock_;
  RwLock::WriteGuard writer_ = std::move(lock_.try_write()).value();
  RwLock::ReadGuard got_;
};

class RwWrite : public WaitCase {
 public:
  asio::awaitable<std::optional<WaitError>> wait() override {
    auto r = co_await lock_.async_write();
    auto e = error_of(r);
    if (r.ok()) got_ = std::move(r).value();
    co_return e;
  }
  std::size_t waiters() const override { return lock_.waiter_count(); }
  void hand_over() override { reader_.unlock(); }
  void expect_nothing_lost(std::optional<WaitError> result) override {
    EXPECT_EQ(lock_.try_read().ok(), result.has_value());
  }
  void expect_still_works() override {
    // The cancelled writer no longer holds back new readers.
    EXPECT_TRUE(lock_.try_read().ok());
    reader_.unlock();
    EXPECT_TRUE(lock_.try_write().ok());
  }

 private:
  RwLock lock_;
  RwLock::ReadGuard reader_ = std::move(lock_.try_read()).value();
  RwLock::WriteGuard got_;
};

class QueueReceive : public WaitCase {
 public:
  asio::awaitable<std::optional<WaitError>> wait() override {
    auto r = co_await ends_.second.async_receive();
    auto e = error_of(r);
    if (r.ok()) got_ = std::move(r).value();
    co_return e;
  }
  std::size_t waiters() const override { return ends_.second.waiter_count(); }
  void hand_over() override { ASSERT_TRUE(ends_.first.try_send("item").ok()); }
  void expect_nothing_lost(std::optional<WaitError> result) override {
    if (result) {
      EXPECT_EQ(ends_.second.try_receive().value(), "item");  // back at the head of the queue
    } else {
      EXPECT_EQ(got_, "item");
    }
  }
  void expect_still_works() override {
    ASSERT_TRUE(ends_.first.try_send("next").ok());
    EXPECT_EQ(ends_.second.try_receive().value(), "next");
  }

 private:
  std::pair<BoundedQueue<std::string>::Sender, BoundedQueue<std::string>::Receiver> ends_ =
      BoundedQueue<std::string>::create(1);
  std::optional<std::string> got_;
};

class QueueSend : public WaitCase {
 public:
  QueueSend() { EXPECT_TRUE(ends_.first.try_send("first").ok()); }
  asio::awaitable<std::optional<WaitError>> wait() override {
    auto r = co_await ends_.first.async_send("second");
    if (r.ok()) co_return std::nullopt;
    returned_ = r.error().value;
    co_return r.error().error;
  }
  std::size_t waiters() const override { return ends_.second.waiter_count(); }
  void hand_over() override { EXPECT_EQ(ends_.second.try_receive().value(), "first"); }
  void expect_nothing_lost(std::optional<WaitError> result) override {
    if (result) {
      EXPECT_EQ(returned_, "second");  // a send that did not happen returns its item
    } else {
      EXPECT_EQ(ends_.second.try_receive().value(), "second");
    }
  }
  void expect_still_works() override {
    EXPECT_EQ(returned_, "second");
    EXPECT_EQ(ends_.second.size(), 1u);
    EXPECT_EQ(ends_.second.try_receive().value(), "first");
    EXPECT_TRUE(ends_.first.try_send("third").ok());
  }

 private:
  std::pair<BoundedQueue<std::string>::Sender, BoundedQueue<std::string>::Receiver> ends_ =
      BoundedQueue<std::string>::create(1);
  std::optional<std::string> returned_;
};

class BroadcastReceive : public WaitCase {
 public:
  asio::awaitable<std::optional<WaitError>> wait() override {
    auto r = co_await rx_.async_receive();
    if (r.ok()) {
      got_ = r.value();
      co_return std::nullopt;
    }
    co_return r.error().error;
  }
  std::size_t waiters() const override { return tx_.waiter_count(); }
  void hand_over() override { EXPECT_EQ(tx_.send(42), 1u); }
  void expect_nothing_lost(std::optional<WaitError> result) override {
    if (result) {
      EXPECT_EQ(rx_.try_receive().value(), 42);  // the cancelled receive consumed nothing
    } else {
      EXPECT_EQ(got_, 42);
    }
  }
  void expect_still_works() override {
    tx_.send(7);
    EXPECT_EQ(rx_.try_receive().value(), 7);
  }

 private:
  Broadcast<int>::Sender tx_ = Broadcast<int>::create(4);
  Broadcast<int>::Receiver rx_ = tx_.subscribe();
  std::optional<int> got_;
};

class OneshotReceive : public WaitCase {
 public:
  explicit OneshotReceive(bool timed) : timed_(timed) {}
  asio::awaitable<std::optional<WaitError>> wait() override {
    Oneshot<std::string>::ReceiveResult r = Err{WaitError::aborted};
    if (timed_) {
      r = co_await ends_.second.async_receive_for(1h);
    } else {
      r = co_await ends_.second.async_receive();
    }
    auto e = error_of(r);
    if (r.ok()) got_ = std::move(r).value();
    co_return e;
  }
  std::size_t waiters() const override { return ends_.second.waiter_count(); }
  void hand_over() override { ASSERT_TRUE(ends_.first.send("answer").ok()); }
  void expect_nothing_lost(std::optional<WaitError> result) override {
    if (result) {
      EXPECT_EQ(ends_.second.try_receive().value(), "answer");
    } else {
      EXPECT_EQ(got_, "answer");
    }
  }
  void expect_still_works() override {
    ASSERT_TRUE(ends_.first.send("answer").ok());
    EXPECT_EQ(ends_.second.try_receive().value(), "answer");
  }

 private:
  bool timed_;
  std::pair<Oneshot<std::string>::Sender, Oneshot<std::string>::Receiver> ends_ = Oneshot<std::string>::create();
  std::optional<std::string> got_;
};

class TokenWait : public WaitCase {
 public:
  asio::awaitable<std::optional<WaitError>> wait() override { co_return error_of(co_await token_.async_wait()); }
  std::size_t waiters() const override { return token_.waiter_count(); }
  void hand_over() override { token_.cancel(); }
  void expect_nothing_lost(std::optional<WaitError>) override { EXPECT_TRUE(token_.is_cancelled()); }
  void expect_still_works() override {
    EXPECT_FALSE(token_.is_cancelled());
    token_.cancel();
    EXPECT_TRUE(token_.is_cancelled());
  }

 private:
  CancellationToken token_;
};

struct Row {
  const char* name;
  std::function<std::unique_ptr<WaitCase>()> make;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

const Row kRows[] = {
    {"MutexLock", [] { return std::make_unique<MutexLock>(false); }},
    {"MutexLockFor", [] { return std::make_unique<MutexLock>(true); }},
    {"RwLockRead", [] { return std::make_unique<RwRead>(); }},
    {"RwLockWrite", [] { return std::make_unique<RwWrite>(); }},
    {"QueueReceive", [] { return std::make_unique<QueueReceive>(); }},
    {"QueueSend", [] { return std::make_unique<QueueSend>(); }},
    {"BroadcastReceive", [] { return std::make_unique<BroadcastReceive>(); }},
    {"OneshotReceive", [] { return std::make_unique<OneshotReceive>(false); }},
    {"OneshotReceiveFor", [] { return std::make_unique<OneshotReceive>(true); }},
    {"TokenWait", [] { return std::make_unique<TokenWait>(); }},
};

// Runs the wait with every cancellation type let through to it.
asio::awaitable<std::optional<WaitError>> cancellable(WaitCase& c) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  co_return co_await c.wait();
}

class CancelEachWait : public ::testing::TestWithParam<Row> {};

TEST_P(CancelEachWait, ACancelledWaitReportsAbortedAndLeavesTheQueue) {
  for (auto type : {asio::cancellation_type::terminal, asio::cancellation_type::partial,
                    asio::cancellation_type::total}) {
    SCOPED_TRACE(static_cast<int>(type));
    asio::io_context ctx;
    auto c = GetParam().make();
    asio::cancellation_signal signal;
    auto out = spawn(ctx, cancellable(*c), signal.slot());
    drain(ctx);
    ASSERT_FALSE(out->done);
    EXPECT_EQ(c->waiters(), 1u);

    signal.emit(type);
    drain(ctx);
    ASSERT_TRUE(out->done);
    ASSERT_FALSE(out->error);
    EXPECT_EQ(*out->value, WaitError::aborted);
    EXPECT_EQ(c->waiters(), 0u);
    c->expect_still_works();
  }
}

TEST_P(CancelEachWait, AHandOverRacingTheCancellationLosesNothing) {
  asio::io_context ctx;
  auto c = GetParam().make();
  asio::cancellation_signal signal;
  auto out = spawn(ctx, cancellable(*c), signal.slot());
  drain(ctx);
  // Both happen before the waiting coroutine runs again.
  c->hand_over();
  signal.emit(asio::cancellation_type::terminal);
  drain(ctx);
  ASSERT_TRUE(out->done);
  ASSERT_FALSE(out->error);
  EXPECT_EQ(c->waiters(), 0u);
  c->expect_nothing_lost(*out->value);
}

asio::awaitable<bool> wait_or_timer(WaitCase& c) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
  auto winner = co_await (c.wait() || timer.async_wait(asio::use_awaitable));
  co_return winner.index() == 1;
}

TEST_P(CancelEachWait, AWaitThatLosesToATimerIsRemoved) {
  asio::io_context ctx;
  auto c = GetParam().make();
  auto out = spawn(ctx, wait_or_timer(*c));
  ASSERT_TRUE(testing::run_threads(ctx, 1, std::chrono::seconds(30)));
  ASSERT_TRUE(out->done);
  ASSERT_FALSE(out->error);
  EXPECT_TRUE(*out->value);
  EXPECT_EQ(c->waiters(), 0u);
  c->expect_still_works();
}

INSTANTIATE_TEST_SUITE_P(AllWaits, CancelEachWait, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drovelith
