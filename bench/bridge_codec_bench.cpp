// Encode and decode of bridge payloads, from the smallest message to the largest common ones.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "drovelith/ipc/event_type.hpp"
#include "drovelith/ipc/frame.hpp"
#include "drovelith/ipc/frame_decoder.hpp"
#include "drovelith/ipc/ipc_message.hpp"
#include "drovelith/ipc/request_type.hpp"
#include "drovelith/ipc/response_payload.hpp"
#include "bridge_samples.hpp"

using namespace drovelith::ipc;

namespace {

using drovelith::bench::python_64k;
using drovelith::bench::response_1m;

EventType heartbeat() { return EventType::Heartbeat{1'700'000'000'123}; }

EventType full_selection() {
  return EventType::SelectionChanged{"Default",
                                     "Level Editor",
                                     3,
                                     "BP_Door_C_1",
                                     1,
                                     "/Game/Blueprints/BP_Door",
                                     "/Game/Blueprints/BP_Door.BP_Door",
                                     "BP_Door",
                                     "EventGraph",
                                     4,
                                     BlueprintNode{"K2Node_CallFunction_12", "Print String", "K2Node_CallFunction"}};
}

template <class T>
void encode_bench(benchmark::State& state, const T& value) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::vector<std::uint8_t> out = value.encode();
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

template <class T>
void decode_bench(benchmark::State& state, const T& value) {
  const std::vector<std::uint8_t> wire = value.encode();
  for (auto _ : state) {
    auto back = T::from_binary(wire);
    if (!back) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}

void BM_EncodeHeartbeat(benchmark::State& s) { encode_bench(s, heartbeat()); }
void BM_DecodeHeartbeat(benchmark::State& s) { decode_bench(s, heartbeat()); }
void BM_EncodeSelectionChangedFull(benchmark::State& s) { encode_bench(s, full_selection()); }
void BM_DecodeSelectionChangedFull(benchmark::State& s) { decode_bench(s, full_selection()); }
void BM_EncodeExecutePythonCode64K(benchmark::State& s) { encode_bench(s, python_64k()); }
void BM_DecodeExecutePythonCode64K(benchmark::State& s) { decode_bench(s, python_64k()); }
void BM_EncodeResponse1MiB(benchmark::State& s) { encode_bench(s, response_1m()); }
void BM_DecodeResponse1MiB(benchmark::State& s) { decode_bench(s, response_1m()); }

}  // namespace

BENCHMARK(BM_EncodeHeartbeat);
BENCHMARK(BM_DecodeHeartbeat);
BENCHMARK(BM_EncodeSelectionChangedFull);
BENCHMARK(BM_DecodeSelectionChangedFull);
BENCHMARK(BM_EncodeExecutePythonCode64K);
BENCHMARK(BM_DecodeExecutePythonCode64K);
BENCHMARK(BM_EncodeResponse1MiB);
BENCHMARK(BM_DecodeResponse1MiB);

// The receive path of a 1 MiB response: frame reassembly from 64 KiB reads, the envelope read as a
// view of the frame, and the payload decoded from it, so the data bytes are copied once after the
// reads.
void BM_ReceiveResponse1MiBFrame(benchmark::State& state) {
  auto msg = IPCMessage::new_response(response_1m());
  const auto framed = encode_frame(msg->encode());
  if (!framed) {
    state.SkipWithError("frame failed");
    return;
  }
  const std::vector<std::uint8_t>& wire = *framed;
  for (auto _ : state) {
    FrameDecoder decoder;
    for (std::size_t off = 0; off < wire.size(); off += 64 * 1024) {
      const std::size_t n = std::min<std::size_t>(64 * 1024, wire.size() - off);
      decoder.feed(std::span<const std::uint8_t>(wire.data() + off, n));
    }
    auto frame = decoder.next();
    if (!frame || !std::holds_alternative<Frame>(*frame)) {
      state.SkipWithError("no frame");
      break;
    }
    const Frame& bytes = std::get<Frame>(*frame);
    auto view = IPCMessageView::from_binary(bytes);
    auto payload = ResponsePayload::from_binary(view->payload);
    benchmark::DoNotOptimize(payload);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_ReceiveResponse1MiBFrame);
