#include "drovelith/support/rw_lock.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/async_test_support.hpp"

namespace drovelith {
namespace {

namespace asio = boost::asio;
using testing::drain;
using testing::spawn;

TEST(RwLock, ManyReadersOrOneWriter) {
  RwLock lock;
  auto r1 = lock.try_read();
  auto r2 = lock.try_read();
  ASSERT_TRUE(r1.ok());
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(lock.try_write().error(), WaitError::would_block);
  r1.value().unlock();
  EXPECT_FALSE(lock.try_write().ok());
  r2.value().unlock();

  auto w = lock.try_write();
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(lock.try_read().error(), WaitError::would_block);
  EXPECT_FALSE(lock.try_write().ok());
  w.value().unlock();
  EXPECT_TRUE(lock.try_read().ok());
}

// Logs "<name>+" when granted and parks the guard in `slot`; the test releases it with
// release(), which logs "<name>-".
template <class Guard>
asio::awaitable<void> hold(asio::awaitable<Result<Guard, WaitError>> acquire, std::string name,
                           std::vector<std::string>& log, std::optional<Guard>& slot) {
  auto g = co_await std::move(acquire);
  EXPECT_TRUE(g.ok());
  log.push_back(name + "+");
  slot.emplace(std::move(g).value());
}

template <class Guard>
void release(std::optional<Guard>& slot, const std::string& name, std::vector<std::string>& log) {
  ASSERT_TRUE(slot.has_value());
  log.push_back(name + "-");
  slot.reset();
}

TEST(RwLock, AWaitingWriterHoldsBackLaterReadersAndIsNotStarved) {
  asio::io_context ctx;
  RwLock lock;
  std::vector<std::string> log;
  std::optional<RwLock::ReadGuard> r1, r2;
  std::optional<RwLock::WriteGuard> w;

  spawn(ctx, hold(lock.async_read(), "r1", log, r1));
  drain(ctx);
  spawn(ctx, hold(lock.async_write(), "w", log, w));
  drain(ctx);
  // A reader arriving while a writer waits queues behind it rather than joining r1.
  spawn(ctx, hold(lock.async_read(), "r2", log, r2));
  drain(ctx);
  EXPECT_EQ(lock.try_read().error(), WaitError::would_block);
  EXPECT_EQ(lock.waiter_count(), 2u);
  EXPECT_EQ(log, (std::vector<std::string>{"r1+"}));

  release(r1, "r1", log);
  drain(ctx);
  EXPECT_EQ(log, (std::vector<std::string>{"r1+", "r1-", "w+"}));
  release(w, "w", log);
  drain(ctx);
  EXPECT_EQ(log, (std::vector<std::string>{"r1+", "r1-", "w+", "w-", "r2+"}));
  release(r2, "r2", log);
  EXPECT_EQ(lock.waiter_count(), 0u);
  EXPECT_TRUE(lock.try_write().ok());
}

TEST(RwLock, ReadersAtTheHeadEnterTogetherUpToTheNextWriter) {
  asio::io_context ctx;
  RwLock lock;
  std::vector<std::string> log;
  std::optional<RwLock::ReadGuard> a, b, c;
  std::optional<RwLock::WriteGuard> w1;
  auto w0 = lock.try_write();

  spawn(ctx, hold(lock.async_read(), "a", log, a));
  drain(ctx);
  spawn(ctx, hold(lock.async_read(), "b", log, b));
  drain(ctx);
  spawn(ctx, hold(lock.async_write(), "w1", log, w1));
  drain(ctx);
  spawn(ctx, hold(lock.async_read(), "c", log, c));
  drain(ctx);

  w0.value().unlock();
  drain(ctx);
  EXPECT_EQ(log, (std::vector<std::string>{"a+", "b+"}));
  EXPECT_EQ(lock.waiter_count(), 2u);

  release(a, "a", log);
  drain(ctx);
  EXPECT_FALSE(w1.has_value());
  release(b, "b", log);
  drain(ctx);
  EXPECT_EQ(log, (std::vector<std::string>{"a+", "b+", "a-", "b-", "w1+"}));
  release(w1, "w1", log);
  drain(ctx);
  EXPECT_EQ(log, (std::vector<std::string>{"a+", "b+", "a-", "b-", "w1+", "w1-", "c+"}));
}

}  // namespace
}  // namespace drovelith
