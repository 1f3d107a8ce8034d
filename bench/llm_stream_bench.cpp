// The chat-completions client relaying a 10,000-event answer from the loopback server, against
// reading the same answer's raw body through the same HTTP layer in the same run. The ratio of
// the two times is the client's cost on top of the transfer (event parsing, delta handling,
// one item at a time through the stream). The decoder alone shows the parsing part of it.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "app/llm/direct_llm.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/run_coroutine.hpp"

namespace {

namespace asio = boost::asio;
using drovelith::copilot::CompatibleStreamDecoder;
using drovelith::copilot::DirectClientConfig;
using drovelith::copilot::LlmStreamItem;
using drovelith::copilot::Message;
using drovelith::copilot::MessageRole;
using drovelith::platform::HttpClient;
using drovelith::platform::HttpRequest;
using drovelith::testing::BodyPiece;
using drovelith::testing::LoopbackHttpServer;

constexpr int kEvents = 10000;

// One event per HTTP chunk, as providers stream them: a few characters of mixed text each.
const std::vector<BodyPiece>& answer_pieces() {
  static const std::vector<BodyPiece> pieces = [] {
    std::vector<BodyPiece> out;
    out.reserve(kEvents + 1);
    for (int i = 0; i < kEvents; ++i) {
      out.push_back({R"(data: {"id":"chatcmpl-b","object":"chat.completion.chunk","created":1718000000,)"
                     R"("model":"deepseek-chat","choices":[{"index":0,"delta":{"content":"节点 )" +
                         std::to_string(i % 100) + R"("},"logprobs":null,"finish_reason":null}]})" + "\n\n",
                     {}});
    }
    out.push_back({"data: [DONE]\n\n", {}});
    return out;
  }();
  return pieces;
}

std::size_t answer_bytes() {
  std::size_t n = 0;
  for (const auto& p : answer_pieces()) n += p.bytes.size();
  return n;
}

LoopbackHttpServer& server() {
  static LoopbackHttpServer s([](const drovelith::testing::RecordedRequest&) {
    return drovelith::testing::sse_response(answer_pieces());
  });
  return s;
}

asio::awaitable<std::size_t> read_raw(HttpClient client, std::string url) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = {{"Content-Type", "application/json"}};
  r.body = "{}";
  auto response = co_await client.send(std::move(r));
  if (!response) co_return 0;
  std::size_t bytes = 0;
  for (;;) {
    auto piece = co_await response->next_chunk();
    if (!piece || !piece->has_value()) break;
    bytes += (*piece)->size();
  }
  co_return bytes;
}

asio::awaitable<std::size_t> relay(DirectClientConfig config) {
  const std::vector<Message> messages = {Message{MessageRole::User, "hi", {}, {}, {}}};
  auto stream = co_await drovelith::copilot::start_compatible_stream(config, std::nullopt, messages, {});
  if (!stream) co_return 0;
  std::size_t items = 0;
  for (;;) {
    auto item = co_await (*stream)->next();
    if (!item) break;
    ++items;
  }
  co_return items;
}

void BM_RawStreamThroughHttpLayer(benchmark::State& state) {
  HttpClient client;
  const std::string url = server().base_url() + "/v1/chat/completions";
  for (auto _ : state) {
    std::size_t bytes = drovelith::testing::run_coroutine(read_raw(client, url));
    if (bytes != answer_bytes()) state.SkipWithError("short body");
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer_bytes()));
}
BENCHMARK(BM_RawStreamThroughHttpLayer)->Unit(benchmark::kMillisecond);

void BM_RelayThroughCompatibleClient(benchmark::State& state) {
  DirectClientConfig config;
  config.base_url = server().base_url() + "/v1";
  config.api_key = "sk-bench";
  config.model = "deepseek-chat";
  config.temperature = 0.7f;
  config.provider_label = "deepseek";
  for (auto _ : state) {
    std::size_t items = drovelith::testing::run_coroutine(relay(config));
    if (items != static_cast<std::size_t>(kEvents)) state.SkipWithError("items lost");
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer_bytes()));
}
BENCHMARK(BM_RelayThroughCompatibleClient)->Unit(benchmark::kMillisecond);

// The event parser alone over the same bytes, fed in the network's pieces.
void BM_DecodeAnswerEvents(benchmark::State& state) {
  const auto& pieces = answer_pieces();
  std::vector<LlmStreamItem> out;
  for (auto _ : state) {
    CompatibleStreamDecoder d;
    std::size_t items = 0;
    for (const auto& p : pieces) {
      d.append(p.bytes);
      out.clear();
      while (d.handle_next_line(out)) items += out.size(), out.clear();
    }
    benchmark::DoNotOptimize(items);
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer_bytes()));
}
BENCHMARK(BM_DecodeAnswerEvents)->Unit(benchmark::kMillisecond);

}  // namespace
