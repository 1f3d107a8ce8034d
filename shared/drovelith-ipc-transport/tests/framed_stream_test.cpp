// Whole frames over a real accepted connection, fed by a raw client socket in every shape the
// stream can take: byte by byte, merged, at the size limit, cut short, late, and both ways at
// once from two threads.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "drovelith/ipc/frame.hpp"
#include "drovelith/ipc/framed_stream.hpp"
#include "drovelith/ipc/pipe_name.hpp"
#include "drovelith/ipc/pipe_platform.hpp"
#include "drovelith/support/steady_clock.hpp"
#include "tests/support/pipe_test_support.hpp"

using namespace drovelith;
using namespace drovelith::ipc;
using drovelith::testing::frame_bytes;
using drovelith::testing::RawClient;
using drovelith::testing::run_until;
using drovelith::testing::spawn;
using drovelith::testing::TempRuntimeDir;
using namespace std::chrono_literals;

namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Multiplying by 7 alone would repeat every 256 bytes, and a block shifted by that distance would
// go unnoticed. The i / 251 term breaks the cycle: index 0 gives 0, while index 256 gives 1792 +
// 1, which is 1 as a byte.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return v;
}

// Fixture with one accepted connection per connect() call. Members are destroyed in reverse order,
// so the connection, client and listener go before the clock and the io_context they were built
// with; keep that order when adding members.
class FramedStream : public ::testing::Test {
 protected:
  TempRuntimeDir dir;
  boost::asio::io_context ctx;
  // Takes effect only in tests that pass it to connect(). Time then stands still until advance()
  // is called, so limits expire at an exact point without real waiting.
  ManualSteadyClock manual;
  std::unique_ptr<PipeListener> listener;
  std::unique_ptr<RawClient> client;
  std::shared_ptr<PipeConnection> conn;

  // Listens, connects the raw client and accepts it; deadlines on `clock`.
  void connect(const SteadyClock& clock = system_steady_clock()) {
    // The listener must be started before the raw client connects. The accept is finished by
    // run_until(), which drives the io_context on this thread.
    listener = make_pipe_listener(PipeOptions{ctx.get_executor(), &clock});
    ASSERT_TRUE(listener->start(kBridgePipeName).ok());
    auto accepted = spawn(ctx, listener->accept());
    client = std::make_unique<RawClient>(pipe_os_address(kBridgePipeName));
    ASSERT_TRUE(client->connected());
    ASSERT_TRUE(run_until(ctx, [&] { return accepted->done; }));
    ASSERT_TRUE(accepted->value && accepted->value->ok());
    // The first star opens the stored outcome, the second the Result inside it. The shared pointer
    // in `conn` keeps the connection available after `accepted` is gone.
    conn = **accepted->value;
  }

  // Runs one receive to its end on the calling thread, so tests can be written as plain sequential
  // code. A limit of nullopt means waiting without a deadline, and 0ms accepts only what can be
  // had without waiting.
  Result<Frame, ReceiveFailure> receive(FramedReader& reader, std::optional<SteadyClock::duration> limit) {
    auto out = spawn(ctx, reader.receive(limit));
    EXPECT_TRUE(run_until(ctx, [&] { return out->done; }));
    // If the coroutine never finished there is no value to move from. The substitute error makes
    // the caller's own checks fail instead of reading an empty outcome.
    if (!out->value) return Err{ReceiveFailure::error(IoError::custom(IoErrorKind::Other, "no outcome"))};
    return std::move(*out->value);
  }

  // Counterpart of receive() for one frame. It returns once the write has finished or failed, so
  // it suits payloads that fit the socket buffers or have a peer reading on another thread.
  Result<void, SendFailure> send(FramedWriter& writer, const std::vector<std::uint8_t>& payload,
                                 std::optional<SteadyClock::duration> limit = std::nullopt) {
    auto out = spawn(ctx, writer.send(payload, limit));
    EXPECT_TRUE(run_until(ctx, [&] { return out->done; }));
    if (!out->value) return Err{SendFailure::error(IoError::custom(IoErrorKind::Other, "no outcome"))};
    return std::move(*out->value);
  }
};

}  // namespace

TEST_F(FramedStream, AFrameDeliveredByteByByteComesOutWhole) {
  connect();
  // One-byte reads put every byte into the decoder on its own, whatever the kernel merges.
  FramedReader reader(conn->reader(), conn->clock(), 1);
  const auto wire = frame_bytes(bytes_of("hello"));
  // The bytes come from a second thread because this one is busy driving the io_context inside
  // receive(). The yield gives the reader a chance to run between bytes.
  std::thread sender([&] {
    for (const std::uint8_t b : wire) {
      client->send_all(&b, 1);
      std::this_thread::yield();
    }
  });
  auto frame = receive(reader, std::nullopt);
  // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the process.
  sender.join();
  ASSERT_TRUE(frame.ok()) << frame.error().message();
  EXPECT_EQ(*frame, bytes_of("hello"));
}

TEST_F(FramedStream, FramesMergedInOneWriteComeOutOneByOne) {
  connect();
  FramedReader reader(conn->reader(), conn->clock());
  std::vector<std::uint8_t> wire = frame_bytes(bytes_of("first"));
  // The three frames make 9 + 4 + 9 = 22 bytes in one send. The empty one in the middle checks
  // that a zero length yields a frame and is not taken for the end.
  for (const auto& f : {frame_bytes({}), frame_bytes(bytes_of("third"))}) wire.insert(wire.end(), f.begin(), f.end());
  ASSERT_TRUE(client->send_all(wire));

  auto first = receive(reader, std::nullopt);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, bytes_of("first"));
  // The rest arrived with the first read: buffered frames come out even with a zero limit.
  auto empty = receive(reader, 0ms);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  auto third = receive(reader, 0ms);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(*third, bytes_of("third"));
}

TEST_F(FramedStream, TheLargestFrameIsReadAndOneByteMoreIsRefused) {
  connect();
  FramedReader reader(conn->reader(), conn->clock());
  const auto payload = pattern(kMaxFrameLength);
  // 8 MiB exceed what the sockets can buffer, so sending and receiving have to overlap; on one
  // thread the send would wait for a reader that never gets to run.
  std::thread sender([&] { client->send_all(frame_bytes(payload)); });
  auto big = receive(reader, std::nullopt);
  sender.join();
  ASSERT_TRUE(big.ok()) << big.error().message();
  EXPECT_TRUE(*big == payload);

  // The length is one above the limit and a single payload byte follows. The refusal therefore
  // rests on the header alone, without waiting for the announced bytes.
  ASSERT_TRUE(client->send_all({0x00, 0x80, 0x00, 0x01, 0xAA}));
  auto refused = receive(reader, std::nullopt);
  ASSERT_FALSE(refused.ok());
  ASSERT_EQ(refused.error().kind(), ReceiveFailure::Kind::Error);
  EXPECT_EQ(refused.error().io_error(), IoError::custom(IoErrorKind::InvalidData, "frame size too big"));
  EXPECT_EQ(refused.error().message(), "Receive error: frame size too big");
  // A bare decoder reports its failure once and then says "end". The reader keeps returning the
  // same error, so a caller that asks again cannot mistake it for a closed connection or a
  // timeout.
  EXPECT_EQ(receive(reader, 0ms).error(), refused.error()) << "the failure is final";
}

TEST_F(FramedStream, TheLargestFrameIsWrittenAndOneByteMoreIsNeverSent) {
  connect();
  FramedWriter writer(conn->writer(), conn->clock());
  // The size is checked before the first byte is written. That is why this error, unlike a send
  // that stops halfway, leaves the writer usable for the sends below.
  auto refused = send(writer, std::vector<std::uint8_t>(kMaxFrameLength + 1, 1));
  ASSERT_FALSE(refused.ok());
  ASSERT_EQ(refused.error().kind(), SendFailure::Kind::Error);
  EXPECT_EQ(refused.error().io_error(), IoError::custom(IoErrorKind::InvalidInput, "frame size too big"));
  EXPECT_EQ(refused.error().message(), "Send failed: frame size too big");
  EXPECT_FALSE(writer.broken()) << "nothing was written, so the stream is intact";

  const auto payload = pattern(kMaxFrameLength);
  std::vector<std::uint8_t> got;
  // Expects both frames in one run: 4 + 2 bytes for the small one, then 4 + 8 MiB. Reading on its
  // own thread lets the large send make progress.
  std::thread receiver([&] { got = client->recv_exact(4 + 2 + 4 + kMaxFrameLength); });
  ASSERT_TRUE(send(writer, {7, 7}).ok());
  auto big = send(writer, payload);
  receiver.join();
  ASSERT_TRUE(big.ok()) << big.error().message();
  ASSERT_EQ(got.size(), 4 + 2 + 4 + kMaxFrameLength);
  // Offsets 0 to 5 hold the small frame, 6 to 9 the large frame's header, and its payload starts
  // at 10.
  EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.begin() + 6), (std::vector<std::uint8_t>{0, 0, 0, 2, 7, 7}))
      << "the first bytes on the wire are the small frame: the refused one left no trace";
  EXPECT_EQ(std::vector<std::uint8_t>(got.begin() + 6, got.begin() + 10), (std::vector<std::uint8_t>{0x00, 0x80, 0, 0}));
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), got.begin() + 10));
}

TEST_F(FramedStream, TheEndBetweenFramesIsAClosedConnection) {
  connect();
  FramedReader reader(conn->reader(), conn->clock());
  ASSERT_TRUE(client->send_all(frame_bytes(bytes_of("last"))));
  // Only the client's sending side is closed. The frame already sent is still delivered, and the
  // end of the stream shows up after it.
  client->shutdown_write();
  auto last = receive(reader, std::nullopt);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(*last, bytes_of("last"));
  auto closed = receive(reader, std::nullopt);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error(), ReceiveFailure::closed());
  EXPECT_EQ(closed.error().message(), "Connection closed");
  // The end is as lasting as an error: asking again gives closed once more, even with no time
  // limit, instead of waiting forever.
  EXPECT_EQ(receive(reader, std::nullopt).error(), ReceiveFailure::closed());
}

TEST_F(FramedStream, TheEndInsideAFrameIsAReceiveError) {
  const std::vector<std::vector<std::uint8_t>> cuts = {
      {0x00, 0x00},                    // inside the length field
      {0x00, 0x00, 0x00, 0x05, 'a'},  // inside the payload
  };
  // Each cut needs a fresh connection because the end of a stream cannot be undone. connect()
  // replaces the listener, client and connection of the round before.
  for (const auto& cut : cuts) {
    connect();
    FramedReader reader(conn->reader(), conn->clock());
    ASSERT_TRUE(client->send_all(cut));
    client->shutdown_write();
    auto r = receive(reader, std::nullopt);
    ASSERT_FALSE(r.ok());
    ASSERT_EQ(r.error().kind(), ReceiveFailure::Kind::Error);
    EXPECT_EQ(r.error().io_error(), IoError::custom(IoErrorKind::UnexpectedEof, "bytes remaining on stream"));
    EXPECT_EQ(r.error().message(), "Receive error: bytes remaining on stream");
    // The next round listens on the same pipe name, so this listener is stopped first.
    listener->stop();
  }
}

TEST_F(FramedStream, AReceiveTimeLimitKeepsThePartOfAFrameThatArrived) {
  connect(manual);
  FramedReader reader(conn->reader(), conn->clock());
  EXPECT_EQ(receive(reader, 0ms).error(), ReceiveFailure::timed_out()) << "nothing there and no time to wait";

  const auto wire = frame_bytes(bytes_of("split"));
  // Six of the nine bytes: the whole length field plus "sp".
  ASSERT_TRUE(client->send_all(wire.data(), 6));
  auto out = spawn(ctx, reader.receive(100ms));
  // Both conditions matter. The six bytes must have reached the decoder, and the alarm must be
  // armed before the clock moves, or the 100 ms would be counted from a later moment.
  ASSERT_TRUE(run_until(ctx, [&] { return reader.partial_bytes() == 6 && manual.pending_alarms() == 1; }));
  manual.advance(99ms);
  // Lets handlers that are ready run, so the check below shows a receive that is really still
  // waiting at 99 ms and not one whose completion is merely queued.
  drovelith::testing::drain(ctx);
  EXPECT_FALSE(out->done);
  manual.advance(1ms);
  ASSERT_TRUE(run_until(ctx, [&] { return out->done; }));
  ASSERT_TRUE(out->value && !out->value->ok());
  EXPECT_EQ(out->value->error(), ReceiveFailure::timed_out());
  // A timed-out receive gives up the waiting, not the data. The same reader has to be used again,
  // since the six bytes live in it and will not come from the socket a second time.
  EXPECT_EQ(reader.partial_bytes(), 6u);

  ASSERT_TRUE(client->send_all(wire.data() + 6, wire.size() - 6));
  auto rest = receive(reader, 100ms);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(*rest, bytes_of("split"));
}

TEST_F(FramedStream, ASendThatCannotFinishTimesOutAndTheWriterStopsSending) {
  connect(manual);
  FramedWriter writer(conn->writer(), conn->clock());
  // The client reads nothing, so 8 MiB cannot fit into the socket buffers.
  const auto payload = pattern(kMaxFrameLength);
  auto out = spawn(ctx, writer.send(payload, 5s));
  ASSERT_TRUE(run_until(ctx, [&] { return manual.pending_alarms() == 1; }));
  // Gives the write the chance to fill the socket buffers. It then waits for room that never
  // comes, so the manual clock alone decides when it ends.
  drovelith::testing::drain(ctx);
  EXPECT_FALSE(out->done);
  manual.advance(5s);
  ASSERT_TRUE(run_until(ctx, [&] { return out->done; }));
  ASSERT_TRUE(out->value && !out->value->ok());
  EXPECT_EQ(out->value->error(), SendFailure::timed_out());
  EXPECT_EQ(out->value->error().message(), "Send timeout");
  EXPECT_TRUE(writer.broken()) << "part of the frame went out";

  // The peer still expects the rest of an 8 MiB payload and would take a new frame's bytes for
  // part of it. The writer therefore refuses at once instead of writing.
  auto after = send(writer, {1});
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().io_error(),
            IoError::custom(IoErrorKind::BrokenPipe, "stream unusable after an incomplete write"));
  EXPECT_EQ(after.error().message(), "Send failed: stream unusable after an incomplete write");
}

TEST_F(FramedStream, ASendToAClosedPeerFailsWithTheOsError) {
  connect();
  FramedWriter writer(conn->writer(), conn->clock());
  client->close();
  Result<void, SendFailure> r = send(writer, {1, 2, 3});
  // The first write may still land in the dying socket's buffer; a later one cannot.
  for (int i = 0; i < 10 && r.ok(); ++i) r = send(writer, {1, 2, 3});
  ASSERT_FALSE(r.ok());
  ASSERT_EQ(r.error().kind(), SendFailure::Kind::Error);
  // The error has to be the system's own, unlike the custom errors for oversize frames and broken
  // writers. Its wording differs between platforms, so the message is checked for its prefix only.
  EXPECT_TRUE(r.error().io_error().is_os_error());
  EXPECT_EQ(r.error().message().rfind("Send failed: ", 0), 0u) << r.error().message();
}

TEST_F(FramedStream, ReaderAndWriterRunAtOnceOnTwoThreads) {
  connect();
  constexpr int kFrames = 300;
  // The client echoes every byte back.
  std::thread echo([&] {
    std::vector<std::uint8_t> buf(4096);
    for (;;) {
      const ssize_t n = ::recv(client->fd(), buf.data(), buf.size(), 0);
      // Zero means the stream has ended and a negative value is an error; either one ends the echo
      // thread.
      if (n <= 0) break;
      if (!client->send_all(buf.data(), static_cast<std::size_t>(n))) break;
    }
  });
  FramedReader reader(conn->reader(), conn->clock());
  FramedWriter writer(conn->writer(), conn->clock());
  // Atomic because the writing coroutine may resume on either thread. `got` needs no lock: one
  // coroutine appends to it, one frame at a time, and the test reads it after both threads are
  // done.
  std::atomic<int> sent{0};
  std::vector<std::vector<std::uint8_t>> got;
  auto write_all = [&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < kFrames; ++i) {
      // Payloads grow from 1 byte to 1 + 299 * 37 = 11,064, so frames both smaller and larger than
      // the echo thread's 4096-byte buffer are covered.
      const auto payload = pattern(static_cast<std::size_t>(1 + i * 37));
      auto r = co_await writer.send(payload, std::nullopt);
      if (!r) co_return;
      ++sent;
    }
  };
  auto read_all = [&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < kFrames; ++i) {
      auto r = co_await reader.receive(std::nullopt);
      if (!r) co_return;
      got.push_back(std::move(*r));
    }
  };
  boost::asio::co_spawn(ctx, write_all(), boost::asio::detached);
  // Both loops have to be in flight together. The echo only passes on what it has received, and if
  // nobody read the replies, about 1.6 MB in all, the sockets could fill up and stall the writer
  // too.
  boost::asio::co_spawn(ctx, read_all(), boost::asio::detached);
  // connect() has already run this context, and one that ran out of work returns from run() at
  // once until it is restarted.
  ctx.restart();
  std::thread second([&] { ctx.run(); });
  // Two threads now serve the same context, so reader and writer can truly overlap. Each run()
  // returns when both coroutines have ended and no work is left.
  ctx.run();
  second.join();
  ::shutdown(client->fd(), SHUT_RDWR);
  // The echo thread sits in a blocking recv. Shutting the socket down first makes that call
  // return, otherwise this join would not finish.
  echo.join();

  EXPECT_EQ(sent.load(), kFrames);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(got[i], pattern(static_cast<std::size_t>(1 + i * 37))) << i;
}

// A writer that never waits: every write completes at once, on the calling thread, and the writer
// goes straight on to the next. The frames must leave in order and the stack must not grow with
// their number.
TEST_F(FramedStream, ALongRunOfWritesThatCompleteAtOnceArrivesInOrder) {
  connect();
  constexpr std::uint32_t kFrames = 50'000;
  std::vector<std::uint8_t> got;
  // Each frame is 4 header and 4 payload bytes, so 50,000 frames make 400,000 bytes. The constant
  // reading keeps room in the socket buffers.
  std::thread receiver([&] { got = client->recv_exact(static_cast<std::size_t>(kFrames) * 8); });
  FramedWriter writer(conn->writer(), conn->clock());
  // A plain integer is enough here: a single thread runs the context, and the value is read after
  // run() has returned.
  std::uint32_t sent = 0;
  auto write_all = [&]() -> boost::asio::awaitable<void> {
    for (std::uint32_t i = 0; i < kFrames; ++i) {
      // The payload is the frame's own index in big-endian order, so 258 travels as 0, 0, 1, 2 and
      // every position on the wire can be checked.
      const std::vector<std::uint8_t> payload{static_cast<std::uint8_t>(i >> 24), static_cast<std::uint8_t>(i >> 16),
                                              static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
      auto r = co_await writer.send(payload, std::nullopt);
      if (!r) co_return;
      ++sent;
    }
  };
  boost::asio::co_spawn(conn->executor(), write_all(), boost::asio::detached);
  ctx.restart();
  ctx.run();
  // `got` is filled by the receiver thread and may be read only after this join.
  receiver.join();
  ASSERT_EQ(sent, kFrames);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kFrames) * 8);
  const auto be32 = [](const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  };
  // Mismatches are counted and checked once at the end, so one lost frame, which would shift all
  // later ones, does not print thousands of failures.
  std::uint32_t out_of_order = 0;
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    const std::uint8_t* f = got.data() + static_cast<std::size_t>(i) * 8;
    // For index i the eight bytes at i * 8 must be the length 4 followed by i. Checking the length
    // as well catches a stream that has slipped by a few bytes.
    if (be32(f) != 4 || be32(f + 4) != i) ++out_of_order;
  }
  EXPECT_EQ(out_of_order, 0u);
}
