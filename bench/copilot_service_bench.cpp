// A 10,000-chunk provider answer through the whole copilot service (chat request in, event
// stream out over a loopback socket) against reading the same provider answer directly through
// the chat-completions client, in the same run. The ratio of the two items-per-second figures is
// the service's throughput against the provider alone; the difference of the two times per
// event is the latency the service adds to each event (its mean; "added_us_per_event").

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/copilot/server.hpp"
#include "app/llm/direct_llm.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/run_coroutine.hpp"
#include "tests/support/temp_configuration.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr int kServiceChunks = 10000;

std::vector<drovelith::testing::BodyPiece> service_pieces() {
  std::vector<drovelith::testing::BodyPiece> out;
  out.reserve(kServiceChunks + 1);
  for (int i = 0; i < kServiceChunks; ++i) {
    out.push_back({R"(data: {"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"节点 )" +
                       std::to_string(i % 100) + R"("},"finish_reason":null}]})" + "\n\n",
                   {}});
  }
  out.push_back({"data: [DONE]\n\n", {}});
  return out;
}

drovelith::testing::LoopbackHttpServer& service_provider() {
  static drovelith::testing::LoopbackHttpServer s(
      [pieces = service_pieces()](const drovelith::testing::RecordedRequest&) {
        return drovelith::testing::sse_response(pieces);
      });
  return s;
}

// The service on two threads, with one model pointing at the provider.
struct ServiceRig {
  drovelith::testing::TempConfiguration config;
  drovelith::app::SharedState state = drovelith::app::SharedState::create();
  std::shared_ptr<drovelith::app::RecordingAppHandle> app = std::make_shared<drovelith::app::RecordingAppHandle>(state);
  asio::io_context ctx{2};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ctx);
  std::vector<std::thread> threads;
  std::shared_ptr<drovelith::copilot::CopilotServer> server;

  ServiceRig() {
    drovelith::copilot::LLMModelConfig m;
    m.provider = "custom";
    m.model = "m";
    m.api_key = "sk-bench";
    m.base_url = service_provider().base_url() + "/v1";
    (void)config.manager()->add_model(m);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ctx.run(); });
    drovelith::copilot::CopilotServerOptions o;
    o.config = config.manager();
    auto body = [](std::shared_ptr<drovelith::app::AppHandle> a, drovelith::copilot::CopilotServerOptions options)
        -> asio::awaitable<std::shared_ptr<drovelith::copilot::CopilotServer>> {
      auto started = co_await drovelith::copilot::start_copilot_server(std::move(a), std::move(options));
      co_return started.ok() ? *started : nullptr;
    };
    server = asio::co_spawn(ctx, body(app, std::move(o)), asio::use_future).get();
  }
  ~ServiceRig() {
    if (server) server->close();
    work.reset();
    for (auto& t : threads) t.join();
  }
};

// Posts one chat and reads the event stream to its end; the number of events read.
std::size_t chat_once(std::uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  const std::string body = R"({"messages":[{"role":"user","content":"hi"}]})";
  asio::write(s, asio::buffer("POST /copilot HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body));
  std::size_t events = 0;
  std::string tail;
  char buf[65536];
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    tail.append(buf, n);
    for (std::size_t at; (at = tail.find("data: ")) != std::string::npos;) {
      ++events;
      tail.erase(0, at + 6);
    }
    if (tail.size() > 16) tail.erase(0, tail.size() - 16);
    if (ec) break;
  }
  return events;
}

void BM_ProviderStreamReadDirectly(benchmark::State& state) {
  drovelith::copilot::DirectClientConfig config;
  config.base_url = service_provider().base_url() + "/v1";
  config.api_key = "sk-bench";
  config.model = "m";
  config.temperature = 0.7f;
  const std::vector<drovelith::copilot::Message> messages = {
      drovelith::copilot::Message{drovelith::copilot::MessageRole::User, "hi", {}, {}, {}}};
  for (auto _ : state) {
    auto read = [&]() -> asio::awaitable<std::size_t> {
      auto stream = co_await drovelith::copilot::start_compatible_stream(config, std::nullopt, messages, {});
      if (!stream) co_return 0;
      std::size_t items = 0;
      while (co_await (*stream)->next()) ++items;
      co_return items;
    };
    if (drovelith::testing::run_coroutine(read()) != static_cast<std::size_t>(kServiceChunks)) {
      state.SkipWithError("items lost");
    }
  }
  state.SetItemsProcessed(state.iterations() * kServiceChunks);
}
BENCHMARK(BM_ProviderStreamReadDirectly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProviderStreamThroughCopilotService(benchmark::State& state) {
  ServiceRig rig;
  if (!rig.server) {
    state.SkipWithError("the service did not start");
    return;
  }
  for (auto _ : state) {
    // RUN_STARTED, TEXT_MESSAGE_START, one content event per chunk, TEXT_MESSAGE_END, RUN_FINISHED.
    if (chat_once(rig.server->port()) != static_cast<std::size_t>(kServiceChunks) + 4) state.SkipWithError("events lost");
  }
  state.SetItemsProcessed(state.iterations() * kServiceChunks);
}
BENCHMARK(BM_ProviderStreamThroughCopilotService)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
