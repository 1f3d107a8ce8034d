// copilot_soak: many whole chats through the copilot service, each with a deadline, against a
// scripted chat-completions provider on a loopback socket and editor-sim on the bridge: the model
// asks for one editor command, the run carries it out in editor-sim, the model answers. Prints
// the chats that hung, those that ended otherwise than with RUN_FINISHED, the latency
// percentiles of a whole chat and the resident memory before and after.
//
//   cmake --build --preset default --target copilot_soak
//   build/default/bench/copilot_soak [--chats N] [--concurrent N] [--deadline-ms N]
//
// --chats (10000) run one after the other, then --concurrent (50) at once; a chat that waits
// longer than --deadline-ms (10000) for a byte, or takes longer as a whole, counts as hung.
// Exit code 0 when every chat finished, 1 otherwise.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/copilot/server.hpp"
#include "app/core/app_handle.hpp"
#include "tests/support/chat_soak.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/temp_configuration.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
using namespace drovelith;
using namespace std::chrono_literals;

// Page events go nowhere: a recording handle would grow with every chat.
class DiscardingAppHandle final : public app::AppHandle {
 public:
  explicit DiscardingAppHandle(app::SharedState state) : state_(std::move(state)) {}
  Result<void, std::string> emit(std::string_view, const json::Value&) override { return {}; }
  const app::SharedState& state() const override { return state_; }

 private:
  const app::SharedState state_;
};

// editor-sim on the bridge pipe `pipe`, its output discarded; killed when this goes.
class EditorSim {
 public:
  explicit EditorSim(const std::string& pipe) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{DROVELITH_EDITOR_SIM, "--pipe", pipe, "--connect-timeout-ms", "10000"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, DROVELITH_EDITOR_SIM, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    stdin_ = in[1];  // kept open: editor-sim reads commands from it
  }
  ~EditorSim() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) ::close(stdin_);
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

asio::awaitable<bool> open_bridge(app::SharedServer server) {
  {
    auto guard = co_await server->async_lock();
    if (!guard || !(co_await (*guard)->start_async()).ok()) co_return false;
  }
  std::optional<asio::awaitable<Result<void, ipc::IPCError>>> accept;
  {
    auto guard = co_await server->async_lock();
    accept.emplace((*guard)->accept_connection());
  }
  if (!(co_await std::move(*accept)).ok()) co_return false;
  auto guard = co_await server->async_lock();
  co_await (*guard)->start_tasks();
  co_return true;
}

asio::awaitable<void> close_bridge(app::SharedServer server) {
  auto guard = co_await server->async_lock();
  if (guard) co_await (*guard)->stop();
}

std::size_t number_after(int& i, int argc, char** argv) {
  if (i + 1 >= argc) {
    std::fprintf(stderr, "%s needs a number\n", argv[i]);
    std::exit(2);
  }
  return static_cast<std::size_t>(std::strtoull(argv[++i], nullptr, 10));
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t chats = 10000;
  std::size_t concurrent = 50;
  std::size_t deadline_ms = 10000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--chats") {
      chats = number_after(i, argc, argv);
    } else if (arg == "--concurrent") {
      concurrent = number_after(i, argc, argv);
    } else if (arg == "--deadline-ms") {
      deadline_ms = number_after(i, argc, argv);
    } else {
      std::fprintf(stderr, "usage: copilot_soak [--chats N] [--concurrent N] [--deadline-ms N]\n");
      return 2;
    }
  }

  asio::io_context ctx{2};
  auto work = asio::make_work_guard(ctx);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&ctx] { ctx.run(); });
  auto stop_runtime = [&] {
    work.reset();
    for (auto& t : threads) t.join();
  };

  const std::string pipe = "drovelith_soak_" + std::to_string(::getpid());
  app::SharedState state = app::SharedState::create(pipe);
  auto handle = std::make_shared<DiscardingAppHandle>(state);
  auto bridge = asio::co_spawn(ctx, open_bridge(state.server), asio::use_future);
  EditorSim sim(pipe);
  if (!sim.started() || bridge.wait_for(20s) != std::future_status::ready || !bridge.get()) {
    std::fprintf(stderr, "editor-sim did not connect\n");
    std::exit(1);  // the bridge task may still wait; nothing is left to tidy
  }
  state.ue_info->try_write().value()->connected = true;

  testing::LoopbackHttpServer provider(testing::tool_then_text_provider());
  testing::TempConfiguration config;
  copilot::LLMModelConfig model;
  model.provider = "custom";
  model.model = "m";
  model.api_key = "sk-soak";
  model.base_url = provider.base_url() + "/v1";
  // The soak measures the calls themselves: no one is there to approve them.
  if (!config.put_settings(R"({"agent":{"chatMode":"autoEdit"}})")) return 1;
  if (!config.manager()->add_model(model).ok()) return 1;
  copilot::CopilotServerOptions options;
  options.config = config.manager();
  auto launch = [](std::shared_ptr<app::AppHandle> app,
                   copilot::CopilotServerOptions o) -> asio::awaitable<std::shared_ptr<copilot::CopilotServer>> {
    auto started = co_await copilot::start_copilot_server(std::move(app), std::move(o));
    if (!started.ok()) std::fprintf(stderr, "the service did not start: %s\n", started.error().c_str());
    co_return started.ok() ? *started : nullptr;
  };
  std::shared_ptr<copilot::CopilotServer> service =
      asio::co_spawn(ctx, launch(handle, std::move(options)), asio::use_future).get();
  if (!service) return 1;
  const std::uint16_t port = service->port();
  const auto deadline = std::chrono::milliseconds(deadline_ms);

  // A few chats first, so that the memory figure before excludes one-time start-up.
  testing::run_soak(port, 20, 0, deadline);
  provider.forget_requests();  // the provider keeps what it reads; only the service is measured
  const std::size_t rss_before = testing::resident_kib();
  const auto began = std::chrono::steady_clock::now();
  concurrent = std::min(concurrent, chats);
  // One after another in batches, with a progress line on standard error after each.
  testing::SoakFigures f;
  auto add = [&f](testing::SoakFigures part) {
    f.chats += part.chats;
    f.finished += part.finished;
    f.hangs += part.hangs;
    f.failures.insert(f.failures.end(), part.failures.begin(), part.failures.end());
    f.latency_ms.insert(f.latency_ms.end(), part.latency_ms.begin(), part.latency_ms.end());
  };
  constexpr std::size_t kBatch = 500;
  for (std::size_t done = 0; done < chats - concurrent; done += kBatch) {
    add(testing::run_soak(port, std::min(kBatch, chats - concurrent - done), 0, deadline));
    provider.forget_requests();
    std::fprintf(stderr, "%zu chats, %zu hangs, %.0f s, resident %zu KiB\n", f.chats, f.hangs,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(),
                 testing::resident_kib());
  }
  add(testing::run_soak(port, 0, concurrent, deadline));
  provider.forget_requests();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const std::size_t rss_after = testing::resident_kib();

  std::printf("chats            %zu (%zu one after another, %zu at once) in %.1f s\n", f.chats, chats - concurrent, concurrent,
              seconds);
  std::printf("finished         %zu\n", f.finished);
  std::printf("hangs            %zu (deadline %zu ms)\n", f.hangs, deadline_ms);
  std::printf("other endings    %zu\n", f.failures.size());
  for (std::size_t i = 0; i < f.failures.size() && i < 10; ++i) std::printf("  %s\n", f.failures[i].c_str());
  std::printf("latency ms       p50 %.2f  p90 %.2f  p99 %.2f  p99.9 %.2f  max %.2f\n",
              testing::percentile(f.latency_ms, 0.50), testing::percentile(f.latency_ms, 0.90),
              testing::percentile(f.latency_ms, 0.99), testing::percentile(f.latency_ms, 0.999),
              testing::percentile(f.latency_ms, 1.0));
  std::printf("resident KiB     before %zu  after %zu  (%+lld)\n", rss_before, rss_after,
              static_cast<long long>(rss_after) - static_cast<long long>(rss_before));
  std::fflush(stdout);

  service->close();
  asio::co_spawn(ctx, close_bridge(state.server), asio::use_future).get();
  stop_runtime();
  return f.finished == f.chats ? 0 : 1;
}
