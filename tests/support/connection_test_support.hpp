#pragma once
// Helpers for the connection suites: an IPCServer on a real Unix socket in a private runtime
// folder, its io_context run by two threads in the background, a manual clock the test moves by
// hand, and RawEditor, a blocking client socket that the test thread drives as the editor
// plug-in would, message by message or byte by byte.
//
// The test thread starts server operations with run() (waits for them) or start() (returns at
// once), and checks outcomes with eventually(), which polls in real time only as a guard against
// a hang: no check depends on how long anything takes.

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/bridge_test_support.hpp"
#include "drovelith/ipc/frame.hpp"
#include "drovelith/ipc/server.hpp"
#include "tests/support/pipe_test_support.hpp"
#include "tests/support/client_socket.hpp"

namespace drovelith::ipc::testing {

using namespace std::chrono_literals;

// Polls `pred` every millisecond; false after `limit`.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// "<system text> (os error N)", as IoError shows an OS error.
inline std::string os_text(int e) {
  return std::system_category().message(e) + " (os error " + std::to_string(e) + ")";
}

inline IPCMessage event_message(EventType event) { return IPCMessage::new_event(std::move(event)).value(); }

inline IPCMessage response_message(const std::string& request_id, bool success, const std::string& data) {
  ResponsePayload r;
  r.request_id = request_id;
  r.success = success;
  r.data.emplace(data.begin(), data.end());
  return IPCMessage::new_response(std::move(r)).value();
}

#ifndef _WIN32
// The raw client is a Unix-domain socket; the Windows suites reach the named pipe through
// editor-sim instead.

// The editor's end of the pipe, blocking, used from the test thread.
class RawEditor {
 public:
  explicit RawEditor(const std::string& path) : raw_(path) {}

  bool connected() const { return raw_.connected(); }
  int fd() const { return raw_.fd(); }

  bool send(const IPCMessage& message) { return raw_.send_all(drovelith::testing::frame_bytes(message.encode())); }
  bool send_bytes(const std::vector<std::uint8_t>& bytes) { return raw_.send_all(bytes); }
  // One byte per write, with a short pause between, so the server reads them one by one.
  bool send_byte_by_byte(const std::vector<std::uint8_t>& bytes) {
    for (std::uint8_t b : bytes) {
      if (!raw_.send_all(&b, 1)) return false;
      std::this_thread::sleep_for(50us);
    }
    return true;
  }
  void shutdown_write() { raw_.shutdown_write(); }

  // The next frame's payload, or nullopt when none comes within `limit` or the stream ends.
  std::optional<std::vector<std::uint8_t>> next_frame(std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    auto header = read_exact(kFrameHeaderLength, end);
    if (!header) return std::nullopt;
    const std::size_t n = (std::size_t{(*header)[0]} << 24) | (std::size_t{(*header)[1]} << 16) |
                          (std::size_t{(*header)[2]} << 8) | std::size_t{(*header)[3]};
    return read_exact(n, end);
  }

  std::optional<IPCMessage> next(std::chrono::milliseconds limit = 20s) {
    auto frame = next_frame(limit);
    if (!frame) return std::nullopt;
    auto message = IPCMessage::from_binary(*frame);
    if (!message) {
      ADD_FAILURE() << "the server sent a frame that is not a message: " << message.error().message();
      return std::nullopt;
    }
    return std::move(message).value();
  }

  // The next message that is not a Heartbeat; the heartbeats passed over are counted.
  std::optional<IPCMessage> next_besides_heartbeats(std::chrono::milliseconds limit = 20s) {
    for (;;) {
      auto message = next(limit);
      if (!message || !is_heartbeat(*message)) return message;
      ++heartbeats_skipped;
    }
  }

  // Whether the next message is a Heartbeat.
  bool next_is_heartbeat(std::chrono::milliseconds limit = 20s) {
    auto message = next(limit);
    return message && is_heartbeat(*message);
  }

  // True when nothing arrives for `d`.
  bool quiet_for(std::chrono::milliseconds d) {
    return !drovelith::testing::readable_within(raw_.fd(), d);
  }

  // True when the server ends the stream within `limit` (anything before the end is skipped).
  bool ended(std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::uint8_t buf[4096];
    for (;;) {
      const int left = remaining_ms(end);
      if (left <= 0) return false;
      if (!drovelith::testing::readable_within(raw_.fd(), std::chrono::milliseconds(left))) continue;
      const ssize_t k = ::recv(raw_.fd(), buf, sizeof(buf), 0);
      if (k <= 0) return true;
    }
  }

  static bool is_heartbeat(const IPCMessage& m) {
    if (m.message_type != MessageType::Event) return false;
    auto event = EventType::from_binary(m.payload);
    return event && event->get_if<EventType::Heartbeat>() != nullptr;
  }

  int heartbeats_skipped = 0;

 private:
  static int remaining_ms(std::chrono::steady_clock::time_point end) {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
  }

  std::optional<std::vector<std::uint8_t>> read_exact(std::size_t n, std::chrono::steady_clock::time_point end) {
    std::vector<std::uint8_t> out(n);
    std::size_t got = 0;
    while (got < n) {
      const int left = remaining_ms(end);
      if (left <= 0) return std::nullopt;
      if (!drovelith::testing::readable_within(raw_.fd(), std::chrono::milliseconds(left))) continue;
      const ssize_t k = ::recv(raw_.fd(), out.data() + got, n - got, 0);
      if (k <= 0) return std::nullopt;
      got += static_cast<std::size_t>(k);
    }
    return out;
  }

  drovelith::testing::RawClient raw_;
};

// A server for the pipe "drovelith_bridge" in a private runtime folder, its io_context run by
// two threads. With `real_time` the server runs on the system clock, else on the manual clock.
class BridgeFixture : public ::testing::Test {
 protected:
  explicit BridgeFixture(bool real_time = false) : clock_ptr(real_time ? &system_steady_clock() : &clock) {}

  void SetUp() override {
    server = std::make_unique<IPCServer>("drovelith_bridge", *clock_ptr);
    for (int i = 0; i < 2; ++i) {
      pool.emplace_back([this] {
        ctx.run();
        exited.fetch_add(1);
      });
    }
  }

  void TearDown() override {
    // Ends every task, accept and wait the test left behind, then lets the threads run dry.
    if (server) {
      run_advancing(server->stop());
      run(server->reset_for_session());
    }
    work.reset();
    const bool drained = eventually([&] {
      clock.advance(1s);
      return exited.load() == 2;
    });
    if (!drained) {
      ADD_FAILURE() << "work was left behind on the io_context";
      ctx.stop();
    }
    for (auto& t : pool) t.join();
    server.reset();
  }

  asio::any_io_executor ex() { return ctx.get_executor(); }

  template <class T>
  std::shared_ptr<Outcome<T>> start(asio::awaitable<T> op) {
    return testing::start(ex(), std::move(op));
  }
  std::shared_ptr<Outcome<bool>> start(asio::awaitable<void> op) { return testing::start(ex(), std::move(op)); }

  // Runs `op` to its end and returns its result.
  template <class T>
  T run(asio::awaitable<T> op) {
    auto out = start(std::move(op));
    EXPECT_TRUE(eventually([&] { return finished(out); })) << "an operation did not finish";
    if (!finished(out) || !out->value) throw std::runtime_error("operation did not finish");
    return std::move(*out->value);
  }
  void run(asio::awaitable<void> op) {
    auto out = start(std::move(op));
    EXPECT_TRUE(eventually([&] { return finished(out); })) << "an operation did not finish";
  }

  // Runs `op`, moving the manual clock 100 ms at a time until it ends (for stop's pause).
  void run_advancing(asio::awaitable<void> op) {
    auto out = start(std::move(op));
    EXPECT_TRUE(eventually([&] {
      if (finished(out)) return true;
      clock.advance(100ms);
      return false;
    })) << "an operation did not finish";
  }

  std::string socket_path() const { return (dir.runtime() / "drovelith_bridge").string(); }

  void listen() {
    auto started = run(server->start_async());
    ASSERT_TRUE(started.ok()) << started.error().debug();
  }

  // Accepts one editor and starts the connection's tasks.
  std::unique_ptr<RawEditor> connect_editor() {
    auto accepted = start(server->accept_connection());
    auto editor = std::make_unique<RawEditor>(socket_path());
    EXPECT_TRUE(editor->connected());
    EXPECT_TRUE(eventually([&] { return finished(accepted); }));
    EXPECT_TRUE(accepted->value && accepted->value->ok());
    run(server->start_tasks());
    return editor;
  }

  // Ends the connection as a session round does, and starts the next round's state.
  void end_round() {
    run_advancing(server->stop());
    run(server->reset_for_session());
  }

  bool connected() const { return server->connected->load(); }

  SteadyClock::time_point last_ack() {
    return run([](IPCServer& s) -> asio::awaitable<SteadyClock::time_point> {
      auto read = co_await s.last_heartbeat_ack->async_read();
      if (!read) throw std::runtime_error("the heartbeat time could not be read");
      co_return **read;
    }(*server));
  }

  std::size_t execution_waiters() { return run(server->pending_executions->waiter_count()); }

  // Moves the clock by `d` onto a heartbeat tick and returns once that tick's work is done: its
  // sweep has run, or it has ended the link. A waiter with a 1-ms limit serves as the marker,
  // since the sweep at the end of each tick is what removes it.
  void tick(SteadyClock::duration d) {
    auto marker = start(server->pending_executions->wait("tick-marker", 1));
    ASSERT_TRUE(eventually([&] { return execution_waiters() == 1; }));
    clock.advance(d);
    ASSERT_TRUE(eventually([&] { return finished(marker); }));
    ASSERT_TRUE(eventually([&] { return !connected() || execution_waiters() == 0; }));
  }

  drovelith::testing::TempRuntimeDir dir;
  ManualSteadyClock clock;
  const SteadyClock* clock_ptr;
  asio::io_context ctx{2};
  asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
  std::atomic<int> exited{0};
  std::vector<std::thread> pool;
  std::unique_ptr<IPCServer> server;
};
#endif

}  // namespace drovelith::ipc::testing
