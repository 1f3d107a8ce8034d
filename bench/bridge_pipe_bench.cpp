// One request-response exchange with the editor over the bridge's Unix socket, two ways in the
// same run:
//  - BM_PipeExchangeThroughServer: IPCServer::send_request, the outgoing queue, the writer task
//    and its framing, the socket, the reader task, the request table and the waiter's wake-up;
//  - BM_PipeRawPingPong: the same request frame written and the same answer frame read with
//    blocking calls on a socket pair, nothing else.
// Both talk to the same echo peer on a thread of its own, which reads a frame, decodes the
// request's envelope and answers {"status":"ok"}, as the editor plug-in would. The ratio of the
// two is the cost of the server's machinery per exchange. Each iteration is 256 exchanges, one
// after the other; the server runs on the program's runtime (Runtime) with `threads` threads.
// BM_PipeExchangeThroughServer also runs the raw ping-pong's 256 exchanges after each of its
// iterations, outside its timing, and prints the ratio of the two (`x_raw`, total time over total
// time; `x_raw_p50`, median over median), so that each configuration carries its own baseline
// measured under the same load. bench/pipe_roundtrip.sh runs it on one core and on two.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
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

// The editor's end: answers every request with {"status":"ok"}, passes over events (the
// server's heartbeats), ends with the stream.
void echo_peer(int fd) {
  const std::string ok = "{\"status\":\"ok\"}";
  const std::vector<std::uint8_t> data(ok.begin(), ok.end());
  std::vector<std::uint8_t> frame;
  while (read_frame(fd, frame)) {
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
    peer_ = std::thread(echo_peer, fds_[1]);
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
  // ones in `failures`.
  Clock::duration run(int exchanges, std::vector<double>& latencies_us, int& failures) {
    const auto start = Clock::now();
    for (int i = 0; i < exchanges; ++i) {
      const auto begin = Clock::now();
      if (!write_all(fds_[0], request_) || !read_frame(fds_[0], answer_)) ++failures;
      latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    }
    benchmark::DoNotOptimize(answer_.data());
    return Clock::now() - start;
  }

 private:
  int fds_[2] = {-1, -1};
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

// `exchanges` requests one after the other, each timed.
asio::awaitable<int> exchange_batch(IPCServer& server, int exchanges, std::vector<double>& latencies_us) {
  int failures = 0;
  for (int i = 0; i < exchanges; ++i) {
    RequestType request = RequestType::GetCurrentContext{};
    const auto begin = Clock::now();
    auto r = co_await server.send_request(std::move(request), 5000);
    latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    if (!r.ok() || !r->success) ++failures;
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
      std::thread peer(echo_peer, fd);
      if (!accepted.get().ok()) state.SkipWithError("accept failed");
      asio::co_spawn(ctx, server->start_tasks(), asio::use_future).get();
      RawPingPong raw;
      if (!raw.ready()) state.SkipWithError("socketpair failed");
      std::vector<double> raw_latencies_us;
      Clock::duration server_total{};
      Clock::duration raw_total{};
      for (auto _ : state) {
        const auto begin = Clock::now();
        failures += asio::co_spawn(ctx, exchange_batch(*server, kExchangesPerIteration, latencies_us), asio::use_future)
                        .get();
        server_total += Clock::now() - begin;
        state.PauseTiming();
        if (raw.ready()) raw_total += raw.run(kExchangesPerIteration, raw_latencies_us, failures);
        state.ResumeTiming();
      }
      if (raw_total.count() > 0 && !raw_latencies_us.empty() && !latencies_us.empty()) {
        state.counters["x_raw"] =
            std::chrono::duration<double>(server_total).count() / std::chrono::duration<double>(raw_total).count();
        std::vector<double> server_copy = latencies_us;
        state.counters["x_raw_p50"] = percentile(server_copy, 0.50) / percentile(raw_latencies_us, 0.50);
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

void BM_PipeRawPingPong(benchmark::State& state) {
  RawPingPong raw;
  if (!raw.ready()) {
    state.SkipWithError("socketpair failed");
    return;
  }
  std::vector<double> latencies_us;
  int failures = 0;
  for (auto _ : state) (void)raw.run(kExchangesPerIteration, latencies_us, failures);
  report(state, latencies_us, failures);
}

BENCHMARK(BM_PipeExchangeThroughServer)->ArgName("threads")->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PipeRawPingPong)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
