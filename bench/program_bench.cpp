// The program as a whole: the time from process start to the copilot port line without a display
// (idle and with two cores busy, beside starting /bin/true in the same run, and beside another
// build of the program when DROVELITH_BASELINE_PROGRAM names one),
// its resident memory once idle, and the cost of one trivial command through the browser back
// end's WebSocket and the dispatcher (greet, answered on the calling thread, and
// get_copilot_server_port, answered from a task of its own).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "app/core/shell_app_handle.hpp"
#include "app/program/app_commands.hpp"
#include "app/program/dispatcher.hpp"
#include "shell/browser/browser_shell.hpp"
#include "shell/sim/sim_backend.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
namespace shell = drovelith::shell;
namespace app = drovelith::app;
namespace json = drovelith::json;

// One headless start in private folders (new ones, or `root` as an earlier start left it); the
// child's standard output is read line by line.
class HeadlessProgram {
 public:
  explicit HeadlessProgram(std::optional<fs::path> root = std::nullopt, std::string program = DROVELITH_PROGRAM)
      : keep_root_(root.has_value()) {
    char tmpl[] = "/tmp/drovelith-bench-XXXXXX";
    root_ = root ? *root : fs::path(::mkdtemp(tmpl));
    std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + root_.string(), "XDG_RUNTIME_DIR=" + root_.string(),
                                 "XDG_CONFIG_HOME=" + (root_ / "config").string(),
                                 "XDG_DATA_HOME=" + (root_ / "data").string(), "SENTRY_ENABLED=false"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2];
    (void)::pipe2(out, O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {program.data(), nullptr};
    ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
  }
  ~HeadlessProgram() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(out_);
    std::error_code ec;
    if (!keep_root_) fs::remove_all(root_, ec);
  }
  // Reads until a line containing `text`; false at the end of the output or after 10 s.
  bool wait_for(std::string_view text) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      for (std::size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
        const bool hit = std::string_view(buffer_).substr(0, nl).find(text) != std::string_view::npos;
        buffer_.erase(0, nl + 1);
        if (hit) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // VmRSS in kB.
  double resident_kb() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
    }
    return 0;
  }

 private:
  fs::path root_;
  bool keep_root_ = false;
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// Threads that keep `n` cores busy while they live, as the other work of a loaded machine does.
class BusyCores {
 public:
  explicit BusyCores(int n) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        std::uint64_t x = 1;
        while (!stop_.load(std::memory_order_relaxed)) x = x * 6364136223846793005u + 1;
        benchmark::DoNotOptimize(x);
      });
    }
  }
  ~BusyCores() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

double median_ms(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// The start of the headless program to its copilot port line; the first argument is the number
// of cores kept busy meanwhile, the second whether the folders are those of an earlier start (1:
// the usual start) or new ones (0: a first start, which also makes and syncs the key file).
// "p50_ms" is the median of the runs.
void BM_ProgramStartToCopilotReady(benchmark::State& state) {
  const bool warm = state.range(1) != 0;
  char tmpl[] = "/tmp/drovelith-bench-warm-XXXXXX";
  const fs::path warm_root = warm ? fs::path(::mkdtemp(tmpl)) : fs::path();
  if (warm) {
    HeadlessProgram first(warm_root);
    (void)first.wait_for("copilotServerPort");
  }
  BusyCores busy(static_cast<int>(state.range(0)));
  std::vector<double> runs;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    HeadlessProgram program(warm ? std::optional<fs::path>(warm_root) : std::nullopt);
    if (!program.wait_for("copilotServerPort")) {
      state.SkipWithError("the program did not announce the copilot service");
      break;
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(took);
    runs.push_back(took * 1000);
  }
  state.counters["p50_ms"] = median_ms(runs);
  std::error_code ec;
  if (warm) fs::remove_all(warm_root, ec);
}
BENCHMARK(BM_ProgramStartToCopilotReady)->ArgsProduct({{0, 2}, {0, 1}})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

// With DROVELITH_BASELINE_PROGRAM naming another build of the program (an earlier commit's, say):
// the same starts, this build's and that one's in turn, so that both medians come from the same
// minutes of a shared machine. "ratio" is this build's median over the other's.
void BM_ProgramStartBesideBaseline(benchmark::State& state, std::string baseline) {
  const bool warm = state.range(1) != 0;
  char tmpl[] = "/tmp/drovelith-bench-warm-XXXXXX";
  char tmpl_baseline[] = "/tmp/drovelith-bench-warm-XXXXXX";
  const fs::path warm_root = warm ? fs::path(::mkdtemp(tmpl)) : fs::path();
  const fs::path warm_baseline = warm ? fs::path(::mkdtemp(tmpl_baseline)) : fs::path();
  if (warm) {
    HeadlessProgram first(warm_root);
    (void)first.wait_for("copilotServerPort");
    HeadlessProgram first_baseline(warm_baseline, baseline);
    (void)first_baseline.wait_for("copilotServerPort");
  }
  BusyCores busy(static_cast<int>(state.range(0)));
  std::vector<double> ours, theirs;
  auto start_once = [&](const std::string& program, const fs::path& root) -> std::optional<double> {
    const auto start = std::chrono::steady_clock::now();
    HeadlessProgram p(warm ? std::optional<fs::path>(root) : std::nullopt, program);
    if (!p.wait_for("copilotServerPort")) return std::nullopt;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    auto a = start_once(DROVELITH_PROGRAM, warm_root);
    auto b = start_once(baseline, warm_baseline);
    if (!a || !b) {
      state.SkipWithError("a program did not announce the copilot service");
      break;
    }
    state.SetIterationTime(*a / 1000);
    ours.push_back(*a);
    theirs.push_back(*b);
  }
  state.counters["p50_ms"] = median_ms(ours);
  state.counters["baseline_p50_ms"] = median_ms(theirs);
  state.counters["ratio"] = median_ms(theirs) > 0 ? median_ms(ours) / median_ms(theirs) : 0;
  std::error_code ec;
  if (warm) {
    fs::remove_all(warm_root, ec);
    fs::remove_all(warm_baseline, ec);
  }
}
const bool kBaselineRegistered = [] {
  const char* baseline = std::getenv("DROVELITH_BASELINE_PROGRAM");
  if (!baseline || !*baseline) return false;
  benchmark::RegisterBenchmark("BM_ProgramStartBesideBaseline", BM_ProgramStartBesideBaseline, std::string(baseline))
      ->ArgsProduct({{0, 2}, {0, 1}})
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(21);
  return true;
}();

// The baseline of the same run: starting and ending a program that does nothing (/bin/true),
// with the same busy cores.
void BM_TrivialProgramStart(benchmark::State& state) {
  BusyCores busy(static_cast<int>(state.range(0)));
  std::vector<double> runs;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    char program[] = "/bin/true";
    char* argv[] = {program, nullptr};
    if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("cannot start /bin/true");
      return;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(took);
    runs.push_back(took * 1000);
  }
  state.counters["p50_ms"] = median_ms(runs);
}
BENCHMARK(BM_TrivialProgramStart)->Arg(0)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

void BM_ProgramIdleResidentMemory(benchmark::State& state) {
  double kb = 0;
  for (auto _ : state) {
    HeadlessProgram program;
    if (!program.wait_for("\"pages\"")) {
      state.SkipWithError("the program did not start");
      return;
    }
    // Idle: the start-up's own work is done once the page addresses are out; let it settle.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kb = program.resident_kb();
  }
  state.counters["rss_MiB"] = kb / 1024.0;
}
BENCHMARK(BM_ProgramIdleResidentMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

// The dispatcher behind the browser back end in this process, and one page's WebSocket to it.
void dispatch_through_websocket(benchmark::State& state, const std::string& cmd, const json::Value& args) {
  shell::sim::SimBackend backend;
  const shell::AssetTable& assets = shell::embedded_pages();
  shell::Shell shell(shell::build_app_context(assets), backend, {});
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto shared = app::SharedState::create("program_bench_pipe");
  shell.state().manage<app::SharedPort>(shared.copilot_port);
  auto handle = std::make_shared<app::ShellAppHandle>(shell, shared);
  app::Dispatcher dispatcher(shell, handle, io.get_executor());
  app::register_app_commands(dispatcher);
  shell.set_command_handler(dispatcher.handler());
  auto server = std::move(*shell::browser::BrowserShell::start(io.get_executor(), shell, assets));
  std::vector<std::thread> runners;
  for (int i = 0; i < 2; ++i) runners.emplace_back([&io] { io.run(); });
  {
    asio::io_context client_io;
    beast::websocket::stream<asio::ip::tcp::socket> ws(client_io);
    ws.next_layer().connect({asio::ip::address_v4::loopback(), server->port()});
    const std::string origin = server->origin();
    ws.set_option(beast::websocket::stream_base::decorator(
        [origin](beast::websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
    ws.handshake("127.0.0.1:" + std::to_string(server->port()), "/__drovelith/ws?label=sidebar&token=" + server->token());
    std::int64_t id = 0;
    beast::flat_buffer buffer;
    for (auto _ : state) {
      ws.write(asio::buffer(json::Value{{"kind", "invoke"}, {"id", ++id}, {"cmd", cmd}, {"args", args}}.dump()));
      buffer.clear();
      ws.read(buffer);
    }
    beast::error_code ec;
    ws.close(beast::websocket::close_code::normal, ec);
  }
  server->stop();
  work.reset();
  io.stop();
  for (auto& r : runners) r.join();
}

void BM_DispatchGreetThroughWebSocket(benchmark::State& state) {
  dispatch_through_websocket(state, "greet", json::Value{{"name", "Ada"}});
}
BENCHMARK(BM_DispatchGreetThroughWebSocket)->Unit(benchmark::kMicrosecond);

void BM_DispatchTaskCommandThroughWebSocket(benchmark::State& state) {
  dispatch_through_websocket(state, "get_copilot_server_port", json::Value::object());
}
BENCHMARK(BM_DispatchTaskCommandThroughWebSocket)->Unit(benchmark::kMicrosecond);

}  // namespace
