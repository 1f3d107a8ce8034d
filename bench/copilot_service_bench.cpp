// A 10,000-chunk provider answer through the whole copilot service (chat request in, event
// stream out over a loopback socket) against reading the same provider answer directly through
// the chat-completions client, in the same run. The ratio of the two items-per-second figures is
// the service's throughput against the provider alone.
//
// BM_CopilotServiceEventLatency measures the latency of each event: a provider paces its chunks
// and notes when it wrote each one; a reader notes when each arrived, once read directly and once
// as an event of the service's stream. The counters are the medians of the two latencies and
// their difference, the latency the service adds to an event ("added_p50_us").

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/copilot/server.hpp"
#include "app/llm/direct_llm.hpp"
#include "drovelith/support/runtime.hpp"
#include "latency.hpp"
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

// The pages as the service's mirror meets them: each event is written out as the shell hands it
// to a page, then dropped (keeping 10,000 events per chat would measure the keeping).
class DroppingAppHandle final : public drovelith::app::AppHandle {
 public:
  explicit DroppingAppHandle(drovelith::app::SharedState state) : state_(std::move(state)) {}
  drovelith::Result<void, std::string> emit(std::string_view, const drovelith::json::Value& payload) override {
    std::string text;
    drovelith::copilot::write_json_value(payload, text);
    benchmark::DoNotOptimize(text);
    return {};
  }
  const drovelith::app::SharedState& state() const override { return state_; }

 private:
  const drovelith::app::SharedState state_;
};

// The service on the program's runtime with two threads, with one model pointing at the provider.
struct ServiceRig {
  drovelith::testing::TempConfiguration config;
  drovelith::app::SharedState state = drovelith::app::SharedState::create();
  std::shared_ptr<DroppingAppHandle> app = std::make_shared<DroppingAppHandle>(state);
  drovelith::Runtime runtime{2};
  asio::io_context& ctx = runtime.io();
  std::shared_ptr<drovelith::copilot::CopilotServer> server;

  explicit ServiceRig(std::string base_url = service_provider().base_url() + "/v1") {
    drovelith::copilot::LLMModelConfig m;
    m.provider = "custom";
    m.model = "m";
    m.api_key = "sk-bench";
    m.base_url = std::move(base_url);
    (void)config.manager()->add_model(m);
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
    runtime.stop();
  }
};

// Posts one chat and reads the event stream to its end; the number of events read.
// `on_events(n)` is told of the events of each read as it arrives.
std::size_t chat_once(std::uint16_t port, const std::function<void(std::size_t)>& on_events = {}) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  const std::string body = R"({"messages":[{"role":"user","content":"hi"}]})";
  asio::write(s, asio::buffer("POST /copilot HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body));
  std::size_t events = 0;
  std::string text;
  char buf[65536];
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    text.append(buf, n);
    std::size_t found = 0;
    std::size_t at = 0;
    for (std::size_t next; (next = text.find("data: ", at)) != std::string::npos; at = next + 6) ++found;
    text.erase(0, text.size() > 5 ? std::max(at, text.size() - 5) : 0);
    events += found;
    if (found > 0 && on_events) on_events(found);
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

using Clock = std::chrono::steady_clock;

// A chat-completions provider that writes its answer's chunks kPace apart, each as its own HTTP
// chunk, and notes when each write returned. One connection at a time, on a thread of its own.
class PacedProvider {
 public:
  static constexpr int kChunks = 400;
  static constexpr std::chrono::microseconds kPace{500};

  PacedProvider() : acceptor_(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~PacedProvider() {
    stop_ = true;
    boost::system::error_code ignored;
    tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/v1"; }

  // The write times of the next answer to be completed.
  std::vector<Clock::time_point> take_sent() {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return answers_ > 0; });
    --answers_;
    return std::move(sent_);
  }

 private:
  void serve() {
    for (;;) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (stop_) return;
      if (ec) continue;
      answer(s);
    }
  }

  void answer(tcp::socket& s) {
    boost::system::error_code ec;
    std::string request;
    char buf[4096];
    std::size_t head_end = std::string::npos;
    std::size_t length = 0;
    while (head_end == std::string::npos || request.size() < head_end + 4 + length) {
      const std::size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec) return;
      request.append(buf, n);
      if (head_end == std::string::npos && (head_end = request.find("\r\n\r\n")) != std::string::npos) {
        for (const char* name : {"Content-Length: ", "content-length: "}) {
          if (auto at = request.find(name); at != std::string::npos && at < head_end) {
            length = std::stoul(request.substr(at + std::strlen(name)));
          }
        }
      }
    }
    asio::write(s, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                            "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n")),
                ec);
    std::vector<Clock::time_point> sent;
    sent.reserve(kChunks);
    auto chunk = [&](const std::string& data) {
      std::ostringstream framed;
      framed << std::hex << data.size() << "\r\n" << data << "\r\n";
      asio::write(s, asio::buffer(framed.str()), ec);
    };
    const auto start = Clock::now();
    for (int i = 0; i < kChunks && !ec; ++i) {
      std::this_thread::sleep_until(start + i * kPace);
      chunk(R"(data: {"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"节点 )" +
            std::to_string(i) + R"("},"finish_reason":null}]})" + "\n\n");
      sent.push_back(Clock::now());
    }
    chunk("data: [DONE]\n\n");
    asio::write(s, asio::buffer(std::string("0\r\n\r\n")), ec);
    s.shutdown(tcp::socket::shutdown_both, ec);
    std::lock_guard lock(mu_);
    sent_ = std::move(sent);
    ++answers_;
    done_.notify_all();
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable done_;
  std::vector<Clock::time_point> sent_;  // guarded by mu_
  int answers_ = 0;                      // guarded by mu_
};

// Appends each chunk's latency in microseconds: arrival[i] - sent[i].
void add_latencies(const std::vector<Clock::time_point>& sent, const std::vector<Clock::time_point>& arrived,
                   std::vector<double>& out) {
  for (std::size_t i = 0; i < sent.size() && i < arrived.size(); ++i) {
    out.push_back(std::chrono::duration<double, std::micro>(arrived[i] - sent[i]).count());
  }
}

void BM_CopilotServiceEventLatency(benchmark::State& state) {
  PacedProvider provider;
  drovelith::copilot::DirectClientConfig direct;
  direct.base_url = provider.base_url();
  direct.api_key = "sk-bench";
  direct.model = "m";
  direct.temperature = 0.7f;
  const std::vector<drovelith::copilot::Message> messages = {
      drovelith::copilot::Message{drovelith::copilot::MessageRole::User, "hi", {}, {}, {}}};
  ServiceRig rig(provider.base_url());
  if (!rig.server) {
    state.SkipWithError("the service did not start");
    return;
  }
  std::vector<double> direct_us;
  std::vector<double> service_us;
  for (auto _ : state) {
    std::vector<Clock::time_point> arrived;
    auto read = [&]() -> asio::awaitable<void> {
      auto stream = co_await drovelith::copilot::start_compatible_stream(direct, std::nullopt, messages, {});
      if (!stream) co_return;
      while (co_await (*stream)->next()) arrived.push_back(Clock::now());
    };
    drovelith::testing::run_coroutine(read());
    add_latencies(provider.take_sent(), arrived, direct_us);

    // Events 0 and 1 are RUN_STARTED and TEXT_MESSAGE_START; chunk i's content is event i + 2.
    std::vector<Clock::time_point> events;
    chat_once(rig.server->port(), [&](std::size_t n) { events.insert(events.end(), n, Clock::now()); });
    if (events.size() < 2) {
      state.SkipWithError("events lost");
      break;
    }
    events.erase(events.begin(), events.begin() + 2);
    add_latencies(provider.take_sent(), events, service_us);
  }
  const double direct_p50 = drovelith::bench::percentile(direct_us, 0.5);
  const double service_p50 = drovelith::bench::percentile(service_us, 0.5);
  state.counters["direct_p50_us"] = direct_p50;
  state.counters["service_p50_us"] = service_p50;
  state.counters["added_p50_us"] = service_p50 - direct_p50;
}
BENCHMARK(BM_CopilotServiceEventLatency)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
