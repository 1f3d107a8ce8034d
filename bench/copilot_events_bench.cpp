#include <benchmark/benchmark.h>

#include <string>

#include "app/agui/events.hpp"

namespace {

using drovelith::copilot::AgUiEvent;
using drovelith::copilot::AgUiEventType;

// A typical streamed delta: a few words, some of them Chinese, once with a line break.
AgUiEvent text_content(const std::string& delta) {
  AgUiEvent e(AgUiEventType::TextMessageContent);
  e.insert("messageId", "3f2b8c1e-9d4a-4f6e-8b7a-2c5d1e0f9a3b").insert("delta", delta);
  return e;
}

void BM_WriteTextMessageContent(benchmark::State& state) {
  const AgUiEvent e = text_content("已在事件图中添加 Print String 节点，\n并连接到 BeginPlay。");
  for (auto _ : state) {
    auto text = e.to_text();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteTextMessageContent);

// Building the event as the agent loop does for every delta, then writing it.
void BM_BuildAndWriteTextMessageContent(benchmark::State& state) {
  const std::string delta = "已在事件图中添加 Print String 节点，\n并连接到 BeginPlay。";
  for (auto _ : state) {
    auto text = text_content(delta).to_text();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_BuildAndWriteTextMessageContent);

}  // namespace
