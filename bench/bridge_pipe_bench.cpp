// One request-response exchange with the editor over the bridge's Unix socket, two ways in the
// same run:
//  - BM_PipeExchangeThroughServer: IPCServer::send_request, the outgoing queue, the writer task
//    and its framing, the socket, the reader task, the request table and the waiter's wake-up;
//  - BM_PipeRawPingPong: the same request frame written and the same answer frame read with
//    blocking calls on a socket pair, nothing else.
// Both talk to the same echo peer on a thread of its own, which reads a frame, decodes the
// request's envelope and answers {"status":"ok"}, as the editor plug-in would. The ratio of the
// two is the cost of the server's machinery per exchange. Each iteration is 256 exchanges, one
// after the other; the server's runtime has `threads` threads.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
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
  asio::io_context ctx(threads);
  auto work = asio::make_work_guard(ctx);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { ctx.run(); });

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
      for (auto _ : state) {
        failures += asio::co_spawn(ctx, exchange_batch(*server, kExchangesPerIteration, latencies_us), asio::use_future)
                        .get();
      }
      // Stop closes the socket, which ends the peer.
      asio::co_spawn(ctx, server->stop(), asio::use_future).get();
      peer.join();
      ::close(fd);
    }
  }
  work.reset();
  for (auto& t : pool) t.join();
  report(state, latencies_us, failures);
}

void BM_PipeRawPingPong(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  std::thread peer(echo_peer, fds[1]);
  // The frame send_request would write: a GetCurrentContext request with a fresh id.
  const auto request = encode_frame(IPCMessage::new_request(RequestType::GetCurrentContext{})->encode()).value();
  std::vector<std::uint8_t> answer;
  std::vector<double> latencies_us;
  int failures = 0;
  for (auto _ : state) {
    for (int i = 0; i < kExchangesPerIteration; ++i) {
      const auto begin = Clock::now();
      if (!write_all(fds[0], request) || !read_frame(fds[0], answer)) ++failures;
      latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    }
    benchmark::DoNotOptimize(answer.data());
  }
  ::shutdown(fds[0], SHUT_WR);
  peer.join();
  ::close(fds[0]);
  ::close(fds[1]);
  report(state, latencies_us, failures);
}

BENCHMARK(BM_PipeExchangeThroughServer)->ArgName("threads")->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PipeRawPingPong)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
