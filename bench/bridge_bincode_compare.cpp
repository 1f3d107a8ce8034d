// Our side of the comparison with a bincode peer (bench/bincode, run by bench/bincode_compare.sh):
// the same envelope work the peer does, timed the same way.
//  - encode: an IPCMessage value to its whole frame in a fresh buffer (IPCMessage::encode_frame);
//  - decode: a frame's bytes to an owning IPCMessage (frame_payload, then IPCMessage::from_binary).
//
// Usage: drovelith_bincode_compare DIR ROUNDS [KIND]
// Writes each kind's frame (or KIND's alone) to DIR/<kind>.frame for the peer, then prints one
// line per kind and direction: `<kind> <encode|decode> <min ns> <median ns> <each round's ns>...`.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "bridge_samples.hpp"
#include "drovelith/ipc/frame.hpp"
#include "drovelith/ipc/ipc_message.hpp"

namespace {

using namespace drovelith;
using Clock = std::chrono::steady_clock;

template <class T>
void keep(const T& value) {
  asm volatile("" : : "r"(&value) : "memory");
}

template <class Payload>
ipc::IPCMessage message_of(const Payload& payload) {
  const auto frame = ipc::encode_message_frame(bench::kMessageId, payload, bench::kTimestamp).value();
  return ipc::IPCMessage::from_binary(std::span(frame).subspan(ipc::kFrameHeaderLength)).value();
}

double ns_per_call(std::uint64_t iters, Clock::duration elapsed) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
         static_cast<double>(iters);
}

// ns per call of each of `rounds` rounds, each long enough (~2 ms) to swamp the clock's cost,
// fastest first.
template <class F>
std::vector<double> time_rounds(int rounds, F f) {
  std::uint64_t iters = 1;
  for (;;) {
    const auto t = Clock::now();
    for (std::uint64_t i = 0; i < iters; ++i) f();
    if (Clock::now() - t > std::chrono::milliseconds(2)) break;
    iters *= 2;
  }
  std::vector<double> per;
  for (int r = 0; r < rounds; ++r) {
    const auto t = Clock::now();
    for (std::uint64_t i = 0; i < iters; ++i) f();
    per.push_back(ns_per_call(iters, Clock::now() - t));
  }
  std::sort(per.begin(), per.end());
  return per;
}

// `<kind> <direction> <min> <median>`, then every round's figure.
void print_rounds(const char* kind, const char* direction, const std::vector<double>& per) {
  std::printf("%s %s %.2f %.2f", kind, direction, per.front(), per[per.size() / 2]);
  for (double v : per) std::printf(" %.2f", v);
  std::printf("\n");
}

void run(const std::string& dir, int rounds, const char* kind, const ipc::IPCMessage& message) {
  const ipc::FrameBytes frame = message.encode_frame().value();
  std::ofstream(dir + "/" + kind + ".frame", std::ios::binary)
      .write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
  print_rounds(kind, "encode", time_rounds(rounds, [&] {
    auto out = message.encode_frame();
    if (!out) std::abort();
    keep(out);
  }));
  print_rounds(kind, "decode", time_rounds(rounds, [&] {
    auto payload = ipc::frame_payload(frame);
    if (!payload || !*payload) std::abort();
    auto back = ipc::IPCMessage::from_binary(**payload);
    if (!back) std::abort();
    keep(back);
  }));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s DIR ROUNDS [KIND]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const int rounds = std::max(1, std::atoi(argv[2]));
  const char* only = argc == 4 ? argv[3] : nullptr;
  // Only the kind asked for is built, so that the others' buffers do not shape the heap it runs in.
  const struct {
    const char* kind;
    ipc::IPCMessage (*make)();
  } kinds[] = {
      {"Heartbeat", [] { return message_of(bench::heartbeat_event()); }},
      {"GetCurrentContext", [] { return message_of(bench::context_request()); }},
      {"SelectionChanged", [] { return message_of(bench::selection_event()); }},
      {"Python64K", [] { return message_of(bench::python_64k()); }},
      {"Response1MiB", [] { return message_of(bench::response_1m()); }},
  };
  for (const auto& k : kinds) {
    if (only == nullptr || std::string_view(only) == k.kind) run(dir, rounds, k.kind, k.make());
  }
  return 0;
}
