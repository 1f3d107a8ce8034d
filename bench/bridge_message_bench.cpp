// The whole work one bridge message costs, both ways:
//  - encode: payload, envelope and frame into one buffer (ipc::encode_message_frame);
//  - decode: frame (its length field), envelope as a view of the frame, then the payload with
//    every text checked as UTF-8.
// Each reports frame_bytes (the framed size) and allocs (heap allocations per message): encode
// should make one (the output buffer), decode only the decoded values' own (the id, and texts
// too long to live inside their std::string).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "alloc_count.hpp"
#include "bridge_samples.hpp"
#include "drovelith/ipc/frame.hpp"
#include "drovelith/ipc/ipc_message.hpp"

namespace drovelith::bench {
namespace {

void report(benchmark::State& state, std::size_t frame_bytes, std::uint64_t allocs) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame_bytes));
  state.counters["frame_bytes"] = static_cast<double>(frame_bytes);
  state.counters["allocs"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
}

template <class T>
void encode_message(benchmark::State& state, const T& payload) {
  std::size_t bytes = 0;
  const std::uint64_t before = allocation_count();
  for (auto _ : state) {
    auto frame = ipc::encode_message_frame(kMessageId, payload, kTimestamp);
    if (!frame) {
      state.SkipWithError("encode failed");
      break;
    }
    bytes = frame->size();
    benchmark::DoNotOptimize(frame->data());
  }
  report(state, bytes, allocation_count() - before);
}

template <class T>
void decode_message(benchmark::State& state, const T& payload) {
  const std::vector<std::uint8_t> wire = ipc::encode_message_frame(kMessageId, payload, kTimestamp).value();
  const std::uint64_t before = allocation_count();
  for (auto _ : state) {
    auto frame = ipc::frame_payload(wire);
    if (!frame || !*frame) {
      state.SkipWithError("no frame");
      break;
    }
    auto envelope = ipc::IPCMessageView::from_binary(**frame);
    if (!envelope) {
      state.SkipWithError("envelope failed");
      break;
    }
    auto back = T::from_binary(envelope->payload);
    if (!back) {
      state.SkipWithError("payload failed");
      break;
    }
    benchmark::DoNotOptimize(envelope);
    benchmark::DoNotOptimize(back);
  }
  report(state, wire.size(), allocation_count() - before);
}

void BM_MessageEncodeHeartbeat(benchmark::State& s) { encode_message(s, heartbeat_event()); }
void BM_MessageDecodeHeartbeat(benchmark::State& s) { decode_message(s, heartbeat_event()); }
void BM_MessageEncodeGetCurrentContext(benchmark::State& s) { encode_message(s, context_request()); }
void BM_MessageDecodeGetCurrentContext(benchmark::State& s) { decode_message(s, context_request()); }
void BM_MessageEncodeSelectionChanged(benchmark::State& s) { encode_message(s, selection_event()); }
void BM_MessageDecodeSelectionChanged(benchmark::State& s) { decode_message(s, selection_event()); }
void BM_MessageEncodePython64K(benchmark::State& s) { encode_message(s, python_64k()); }
void BM_MessageDecodePython64K(benchmark::State& s) { decode_message(s, python_64k()); }
void BM_MessageEncodeResponse1MiB(benchmark::State& s) { encode_message(s, response_1m()); }
void BM_MessageDecodeResponse1MiB(benchmark::State& s) { decode_message(s, response_1m()); }

}  // namespace

BENCHMARK(BM_MessageEncodeHeartbeat);
BENCHMARK(BM_MessageDecodeHeartbeat);
BENCHMARK(BM_MessageEncodeGetCurrentContext);
BENCHMARK(BM_MessageDecodeGetCurrentContext);
BENCHMARK(BM_MessageEncodeSelectionChanged);
BENCHMARK(BM_MessageDecodeSelectionChanged);
BENCHMARK(BM_MessageEncodePython64K);
BENCHMARK(BM_MessageDecodePython64K);
BENCHMARK(BM_MessageEncodeResponse1MiB);
BENCHMARK(BM_MessageDecodeResponse1MiB);

}  // namespace drovelith::bench
