#include "drovelith/support/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <future>
#include <thread>

namespace drovelith {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Real-time bounds: far above what each step takes, so that only a lost hand-off fails them.
constexpr auto kStepLimit = 5s;

class RuntimeThreads : public ::testing::TestWithParam<unsigned> {};

INSTANTIATE_TEST_SUITE_P(Counts, RuntimeThreads, ::testing::Values(1u, 2u, 4u),
                         [](const auto& info) { return std::to_string(info.param) + "_threads"; });

TEST_P(RuntimeThreads, StopEndsAWaitInProgressAndJoinsEveryThread) {
  Runtime runtime(GetParam());
  EXPECT_EQ(runtime.threads(), GetParam());
  std::promise<void> waiting;
  auto body = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    waiting.set_value();
    co_await timer.async_wait(asio::use_awaitable);
  };
  asio::co_spawn(runtime.io(), body(), [](std::exception_ptr) {});
  ASSERT_EQ(waiting.get_future().wait_for(kStepLimit), std::future_status::ready);
  const auto begin = std::chrono::steady_clock::now();
  runtime.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, kStepLimit);
  EXPECT_TRUE(runtime.io().stopped());
  runtime.stop();  // a second stop does nothing
}

// Where the runtime takes the reactor's hint; Windows' completion port keeps the default.
#if !defined(BOOST_ASIO_HAS_IOCP)
using Socket = asio::local::stream_protocol::socket;

// A round trip over a socket to a peer on a thread of its own, as the editor's pipe is used. A
// reply that comes while the coroutine waits is taken from the reactor, and the coroutine resumes
// on the thread that took it, with no other runtime thread woken to take the reactor meanwhile;
// one that is there when the read starts is taken at once, on the same thread. So once the
// threads that the start woke have gone idle (the pause), the exchanges stay on one thread.
TEST_P(RuntimeThreads, ExchangesStayOnTheThreadThatTookTheirCompletions) {
  Runtime runtime(GetParam());
  asio::io_context peer_io;
  Socket ours(runtime.io());
  Socket theirs(peer_io);
  asio::local::connect_pair(ours, theirs);
  std::thread peer([&] {
    char byte = 0;
    boost::system::error_code ec;
    while (asio::read(theirs, asio::buffer(&byte, 1), ec) == 1 && !ec) asio::write(theirs, asio::buffer(&byte, 1), ec);
  });

  auto body = [&]() -> asio::awaitable<int> {
    char byte = 'x';
    auto exchange = [&]() -> asio::awaitable<void> {
      co_await asio::async_write(ours, asio::buffer(&byte, 1), asio::use_awaitable);
      co_await asio::async_read(ours, asio::buffer(&byte, 1), asio::use_awaitable);
    };
    for (int i = 0; i < 20; ++i) co_await exchange();
    asio::steady_timer pause(co_await asio::this_coro::executor, 50ms);
    co_await pause.async_wait(asio::use_awaitable);
    int moves = 0;
    std::thread::id last = std::this_thread::get_id();
    for (int i = 0; i < 200; ++i) {
      co_await exchange();
      if (std::this_thread::get_id() != last) ++moves;
      last = std::this_thread::get_id();
    }
    co_return moves;
  };
  auto done = asio::co_spawn(runtime.io(), body(), asio::use_future);
  ASSERT_EQ(done.wait_for(kStepLimit), std::future_status::ready);
  EXPECT_EQ(done.get(), 0) << "the exchanges moved between runtime threads";
  ours.shutdown(Socket::shutdown_send);
  peer.join();
}
#endif

// What another thread hands in runs on an idle runtime thread, also while a handler holds
// another one.
TEST_P(RuntimeThreads, AHandOffFromOutsideRunsBesideABusyHandler) {
  if (GetParam() < 2) GTEST_SKIP() << "needs a second runtime thread";
  Runtime runtime(GetParam());
  std::promise<void> busy;
  std::promise<void> released;
  std::promise<bool> finished;
  asio::post(runtime.io(), [&] {
    busy.set_value();
    finished.set_value(released.get_future().wait_for(kStepLimit) == std::future_status::ready);
  });
  ASSERT_EQ(busy.get_future().wait_for(kStepLimit), std::future_status::ready);
  asio::post(runtime.io(), [&] { released.set_value(); });
  auto outcome = finished.get_future();
  ASSERT_EQ(outcome.wait_for(2 * kStepLimit), std::future_status::ready);
  EXPECT_TRUE(outcome.get()) << "the second hand-off waited for the busy handler";
}

}  // namespace
}  // namespace drovelith
