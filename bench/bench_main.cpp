#include <benchmark/benchmark.h>

#include <string>

#include "drovelith/support/utf8.hpp"

static void BM_ValidateUtf8Mixed(benchmark::State& state) {
  std::string text;
  while (text.size() < 65536) text += "Blueprint 节点 node_ids ✓ ";
  for (auto _ : state) benchmark::DoNotOptimize(drovelith::is_valid_utf8(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ValidateUtf8Mixed);
