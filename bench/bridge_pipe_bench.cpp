// One request-response exchange with the editor over the bridge's Unix socket, two ways in the
// same run:
//  - BM_PipeExchangeThroughServer: IPCServer::send_request, the outgoing queue, the writer task
//    and its framing, the socket, the reader task, the request table and the waiter's wake-up;
//  - BM_PipeRawPingPong: the same request frame written and the same answer frame read with
//    blocking calls on a socket pair, nothing else.
//  - BM_PipeExchangeBareAsio: the same exchange made by a bare Asio coroutine on the runtime, the
//    floor the server's machinery stands on.
// Both talk to the same echo peer on a thread of its own, which reads a frame, decodes the
// request's envelope and answers {"status":"ok"}, as the editor plug-in would. The ratio of the
// two is the cost of the server's machinery per exchange. Each iteration is 256 exchanges, one
// after the other; the server runs on the program's runtime (Runtime) with `threads` threads.
// BM_PipeExchangeThroughServer also runs the raw ping-pong's 256 exchanges after each of its
// iterations, outside its timing, and prints the ratio of the two (`x_raw`, total time over total
// time; `x_raw_p50`, median over median), so that each configuration carries its own baseline
// measured under the same load. bench/pipe_roundtrip.sh runs it on one core and on two.
// On two cores each also reports `same_cpu` (and `raw_same_cpu` for the baseline beside it): the
// share of exchanges whose answer reached the asking thread on the CPU the peer had read the
// request on. A pair split over two CPUs pays the wake of an idle one on every message, so the
// ratio on two cores follows where the scheduler put the threads. Splits start when the asking
// side consumes an answer after the peer has gone back to its read: the kernel then wakes the
// peer for the freed send space, with nothing to read, while the asking thread is still busy,
// and an idle CPU takes it. The more work a path does per exchange, the more often that happens.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "drovelith/ipc/frame.hpp"
#include "drovelith/ipc/pipe_name.hpp"
#include "drovelith/ipc/pipe_platform.hpp"
#include "drovelith/ipc/server.hpp"
#include "alloc_count.hpp"
#include "drovelith/support/runtime.hpp"
#include "latency.hpp"
#include "socket_peer.hpp"

namespace {

namespace asio = boost::asio;
using namespace drovelith::ipc;
using Clock = std::chrono::steady_clock;

using drovelith::bench::kExchangesPerIteration;
using drovelith::bench::percentile;
using drovelith::bench::read_frame;
using drovelith::bench::RuntimeDir;
using drovelith::bench::write_all;
using drovelith::bench::connect_to;

// The CPU the echo peer last read a request on, set before it answers.
struct PeerCpu {
  std::atomic<int> cpu{-1};

  // Whether the calling thread, holding the answer, is on the CPU the peer answered from.
  bool shared_with_caller() const { return cpu.load(std::memory_order_acquire) == ::sched_getcpu(); }
};

// The editor's end: answers every request with {"status":"ok"}, passes over events (the
// server's heartbeats), ends with the stream. Notes in `where` the CPU of each read.
void echo_peer(int fd, PeerCpu* where) {
  const std::string ok = "{\"status\":\"ok\"}";
  const std::vector<std::uint8_t> data(ok.begin(), ok.end());
  std::vector<std::uint8_t> frame;
  while (read_frame(fd, frame)) {
    if (where != nullptr) where->cpu.store(::sched_getcpu(), std::memory_order_release);
    auto request = IPCMessageView::from_binary(frame);
    if (!request || request->message_type != MessageType::Request) continue;
    auto answer = IPCMessage::new_response(ResponsePayload::succeeded(request->id, data));
    auto framed = encode_frame(answer->encode());
    if (!framed || !write_all(fd, *framed)) break;
  }
}

// The baseline: request frames written and answer frames read with blocking calls on a socket
// pair, to an echo peer of its own.
class RawPingPong {
 public:
  RawPingPong() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) return;
    peer_ = std::thread(echo_peer, fds_[1], &peer_cpu_);
  }
  ~RawPingPong() {
    if (!peer_.joinable()) return;
    ::shutdown(fds_[0], SHUT_WR);
    peer_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  RawPingPong(const RawPingPong&) = delete;
  RawPingPong& operator=(const RawPingPong&) = delete;

  bool ready() const { return peer_.joinable(); }

  // `exchanges` exchanges one after the other, each timed; their total time. Counts the failed
  // ones in `failures` and those answered on this thread's CPU in `same_cpu`.
  Clock::duration run(int exchanges, std::vector<double>& latencies_us, int& failures, int& same_cpu) {
    const auto start = Clock::now();
    for (int i = 0; i < exchanges; ++i) {
      const auto begin = Clock::now();
      if (!write_all(fds_[0], request_) || !read_frame(fds_[0], answer_)) ++failures;
      latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
      if (peer_cpu_.shared_with_caller()) ++same_cpu;
    }
    benchmark::DoNotOptimize(answer_.data());
    return Clock::now() - start;
  }

 private:
  int fds_[2] = {-1, -1};
  PeerCpu peer_cpu_;
  std::thread peer_;
  // The frame send_request would write: a GetCurrentContext request with a fresh id.
  const std::vector<std::uint8_t> request_ =
      encode_frame(IPCMessage::new_request(RequestType::GetCurrentContext{})->encode()).value();
  std::vector<std::uint8_t> answer_;
};

void report(benchmark::State& state, std::vector<double>& latencies_us, int failures) {
  if (failures > 0) state.SkipWithError("an exchange failed");
  state.SetItemsProcessed(static_cast<std::int64_t>(latencies_us.size()));
  state.counters["p50_us"] = percentile(latencies_us, 0.50);
  state.counters["p99_us"] = percentile(latencies_us, 0.99);
}

// Counter `name`: the share of `exchanges` answered on the asking thread's CPU; none without any.
void report_same_cpu(benchmark::State& state, const char* name, int same_cpu, std::size_t exchanges) {
  if (exchanges > 0) state.counters[name] = static_cast<double>(same_cpu) / static_cast<double>(exchanges);
}

// Runs `batch` (one iteration's exchanges; returns how many failed) once per iteration, and the raw
// ping-pong's exchanges after each, outside the timing, and reports the ratio of the two:
// `x_raw`, total time over total time, and `x_raw_p50`, median over median of `latencies_us`.
template <class Batch>
void time_against_raw(benchmark::State& state, RawPingPong& raw, Batch batch, const std::vector<double>& latencies_us,
                      int& failures) {
  std::vector<double> raw_latencies_us;
  int raw_same_cpu = 0;
  Clock::duration total{};
  Clock::duration raw_total{};
  for (auto _ : state) {
    const auto begin = Clock::now();
    failures += batch();
    total += Clock::now() - begin;
    state.PauseTiming();
    if (raw.ready()) raw_total += raw.run(kExchangesPerIteration, raw_latencies_us, failures, raw_same_cpu);
    state.ResumeTiming();
  }
  if (raw_total.count() > 0 && !raw_latencies_us.empty() && !latencies_us.empty()) {
    state.counters["x_raw"] =
        std::chrono::duration<double>(total).count() / std::chrono::duration<double>(raw_total).count();
    std::vector<double> copy = latencies_us;
    state.counters["x_raw_p50"] = percentile(copy, 0.50) / percentile(raw_latencies_us, 0.50);
    report_same_cpu(state, "raw_same_cpu", raw_same_cpu, raw_latencies_us.size());
  }
}

// `exchanges` requests one after the other, each timed.
asio::awaitable<int> exchange_batch(IPCServer& server, int exchanges, std::vector<double>& latencies_us,
                                    std::uint64_t& allocations, const PeerCpu& peer_cpu, int& same_cpu) {
  int failures = 0;
  for (int i = 0; i < exchanges; ++i) {
    RequestType request = RequestType::GetCurrentContext{};
    const std::uint64_t allocated = drovelith::bench::allocation_count();
    const auto begin = Clock::now();
    auto r = co_await server.send_request(std::move(request), 5000);
    const auto end = Clock::now();
    // With one runtime thread the reader's part of the exchange runs on this thread too.
    allocations += drovelith::bench::allocation_count() - allocated;
    latencies_us.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
    if (!r.ok() || !r->success) ++failures;
    if (peer_cpu.shared_with_caller()) ++same_cpu;
  }
  co_return failures;
}

void BM_PipeExchangeThroughServer(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  RuntimeDir dir;
  drovelith::Runtime runtime(static_cast<unsigned>(threads));
  asio::io_context& ctx = runtime.io();

  std::vector<double> latencies_us;
  int failures = 0;
  {
    auto server = std::make_unique<IPCServer>(std::string(kBridgePipeName));
    auto started = asio::co_spawn(ctx, server->start_async(), asio::use_future).get();
    if (!started.ok()) {
      state.SkipWithError(started.error().to_string().c_str());
    } else {
      auto accepted = asio::co_spawn(ctx, server->accept_connection(), asio::use_future);
      const int fd = connect_to(pipe_os_address(kBridgePipeName));
      PeerCpu peer_cpu;
      std::thread peer(echo_peer, fd, &peer_cpu);
      if (!accepted.get().ok()) state.SkipWithError("accept failed");
      asio::co_spawn(ctx, server->start_tasks(), asio::use_future).get();
      RawPingPong raw;
      if (!raw.ready()) state.SkipWithError("socketpair failed");
      std::uint64_t allocations = 0;
      int same_cpu = 0;
      time_against_raw(
          state, raw,
          [&] {
            return asio::co_spawn(ctx,
                                  exchange_batch(*server, kExchangesPerIteration, latencies_us, allocations, peer_cpu,
                                                 same_cpu),
                                  asio::use_future)
                .get();
          },
          latencies_us, failures);
      report_same_cpu(state, "same_cpu", same_cpu, latencies_us.size());
      // Heap allocations per exchange; only meaningful when every part runs on one thread.
      if (threads == 1 && !latencies_us.empty()) {
        state.counters["allocs"] = static_cast<double>(allocations) / static_cast<double>(latencies_us.size());
      }
      // Stop closes the socket, which ends the peer.
      asio::co_spawn(ctx, server->stop(), asio::use_future).get();
      peer.join();
      ::close(fd);
    }
  }
  runtime.stop();
  report(state, latencies_us, failures);
}

// The least an Asio program can do for the same exchange: one coroutine on the runtime writes the
// request frame and reads the answer frame with async_read_some on a socket pair, no framing
// layer, table, queue, time limit or strand. Its ratio to the raw ping-pong is the floor the
// server's machinery stands on.
asio::awaitable<int> bare_batch(asio::local::stream_protocol::socket& socket, const std::vector<std::uint8_t>& request,
                                int exchanges, std::vector<double>& latencies_us, const PeerCpu& peer_cpu,
                                int& same_cpu) {
  int failures = 0;
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (int i = 0; i < exchanges; ++i) {
    const auto begin = Clock::now();
    boost::system::error_code ec;
    std::size_t written = asio::write(socket, asio::buffer(request), ec);
    if (ec || written != request.size()) {
      ++failures;
      break;
    }
    std::size_t have = 0;
    for (;;) {
      auto [read_ec, n] = co_await socket.async_read_some(asio::buffer(buffer.data() + have, buffer.size() - have),
                                                          asio::as_tuple(asio::use_awaitable));
      if (read_ec) break;
      have += n;
      if (have >= kFrameHeaderLength) {
        const std::size_t length = (std::size_t{buffer[0]} << 24) | (std::size_t{buffer[1]} << 16) |
                                   (std::size_t{buffer[2]} << 8) | std::size_t{buffer[3]};
        if (have >= kFrameHeaderLength + length) break;
      }
    }
    if (have < kFrameHeaderLength) ++failures;
    latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    if (peer_cpu.shared_with_caller()) ++same_cpu;
  }
  co_return failures;
}

void BM_PipeExchangeBareAsio(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  drovelith::Runtime runtime(static_cast<unsigned>(threads));
  asio::io_context& ctx = runtime.io();
  int fds[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  PeerCpu peer_cpu;
  std::thread peer(echo_peer, fds[1], &peer_cpu);
  asio::local::stream_protocol::socket socket(ctx, asio::local::stream_protocol(), fds[0]);
  socket.non_blocking(true);
  const std::vector<std::uint8_t> request =
      encode_frame(IPCMessage::new_request(RequestType::GetCurrentContext{})->encode()).value();
  RawPingPong raw;
  std::vector<double> latencies_us;
  int failures = 0;
  int same_cpu = 0;
  time_against_raw(
      state, raw,
      [&] {
        return asio::co_spawn(ctx, bare_batch(socket, request, kExchangesPerIteration, latencies_us, peer_cpu, same_cpu),
                              asio::use_future)
            .get();
      },
      latencies_us, failures);
  report_same_cpu(state, "same_cpu", same_cpu, latencies_us.size());
  ::shutdown(fds[0], SHUT_WR);
  peer.join();
  boost::system::error_code ignored;
  socket.close(ignored);
  ::close(fds[1]);
  runtime.stop();
  report(state, latencies_us, failures);
}

void BM_PipeRawPingPong(benchmark::State& state) {
  RawPingPong raw;
  if (!raw.ready()) {
    state.SkipWithError("socketpair failed");
    return;
  }
  std::vector<double> latencies_us;
  int failures = 0;
  int same_cpu = 0;
  for (auto _ : state) (void)raw.run(kExchangesPerIteration, latencies_us, failures, same_cpu);
  report(state, latencies_us, failures);
  report_same_cpu(state, "same_cpu", same_cpu, latencies_us.size());
}

BENCHMARK(BM_PipeExchangeThroughServer)->ArgName("threads")->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PipeExchangeBareAsio)->ArgName("threads")->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PipeRawPingPong)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
