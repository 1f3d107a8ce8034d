// send_request through the outgoing queue and the pending-request table to an in-process
// responder that plays the editor (no pipe, no framing): the cost the bridge itself adds to
// each exchange. Every request carries the real 5-s time limit, so each one arms and cancels a
// timer. Arguments: runtime threads (the program's Runtime), then exchanges in flight at once.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "drovelith/ipc/server.hpp"
#include "drovelith/support/runtime.hpp"
#include "latency.hpp"

namespace {

namespace asio = boost::asio;
using namespace drovelith::ipc;
using Clock = std::chrono::steady_clock;

using drovelith::bench::kExchangesPerIteration;
using drovelith::bench::percentile;

// Answers every request with {"status":"ok"} through the table, as the reader task would.
asio::awaitable<void> responder(std::shared_ptr<drovelith::Guarded<OutgoingQueue::Receiver>> rx,
                                std::shared_ptr<PendingRequests> requests) {
  auto guard = co_await rx->async_lock();
  if (!guard) co_return;
  const std::string ok = "{\"status\":\"ok\"}";
  for (;;) {
    auto message = co_await (*guard)->async_receive();
    if (!message) co_return;
    ResponsePayload answer = ResponsePayload::succeeded(message->id, std::vector<std::uint8_t>(ok.begin(), ok.end()));
    co_await requests->complete(std::move(answer));
  }
}

struct Batch {
  std::vector<std::vector<double>> latencies_us;  // one list per worker
  std::atomic<int> failures{0};
  std::atomic<int> running{0};
  std::promise<void> done;
};

// `batch` is shared so that the last worker may still be signalling while the caller moves on.
asio::awaitable<void> worker(IPCServer& server, int exchanges, std::size_t slot, std::shared_ptr<Batch> batch) {
  std::vector<double>& latencies_us = batch->latencies_us[slot];
  for (int i = 0; i < exchanges; ++i) {
    RequestType request = RequestType::GetCurrentContext{};
    const auto begin = Clock::now();
    auto r = co_await server.send_request(std::move(request), 5000);
    latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    if (!r.ok() || !r->success) batch->failures.fetch_add(1, std::memory_order_relaxed);
  }
  if (batch->running.fetch_sub(1, std::memory_order_acq_rel) == 1) batch->done.set_value();
}

void BM_SendRequest(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int in_flight = static_cast<int>(state.range(1));
  drovelith::Runtime runtime(static_cast<unsigned>(threads));
  asio::io_context& ctx = runtime.io();

  std::vector<double> all;
  int failures = 0;
  {
    auto server = std::make_unique<IPCServer>("drovelith_bridge");
    server->connected->store(true);
    asio::co_spawn(ctx, responder(server->outgoing_rx, server->pending_requests), asio::detached);
    for (auto _ : state) {
      auto batch = std::make_shared<Batch>();
      batch->latencies_us.resize(static_cast<std::size_t>(in_flight));
      batch->running = in_flight;
      auto finished = batch->done.get_future();
      for (int w = 0; w < in_flight; ++w) {
        asio::co_spawn(ctx, worker(*server, kExchangesPerIteration / in_flight, static_cast<std::size_t>(w), batch),
                       asio::detached);
      }
      finished.wait();
      failures += batch->failures.load();
      for (auto& l : batch->latencies_us) all.insert(all.end(), l.begin(), l.end());
    }
    // Dropping the server closes the queue; the responder then ends.
  }
  runtime.stop();

  if (failures > 0) state.SkipWithError("an exchange failed");
  state.SetItemsProcessed(static_cast<std::int64_t>(all.size()));
  state.counters["p50_us"] = percentile(all, 0.50);
  state.counters["p99_us"] = percentile(all, 0.99);
}

BENCHMARK(BM_SendRequest)
    ->ArgNames({"threads", "in_flight"})
    ->Args({1, 1})
    ->Args({1, 16})
    ->Args({2, 1})
    ->Args({2, 16})
    ->Args({4, 64})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
