// The program as a whole: the time from process start to "copilot-server-ready" without a display,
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

#include <chrono>
#include <filesystem>
#include <fstream>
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

// One headless start in private folders; the child's standard output is read line by line.
class HeadlessProgram {
 public:
  HeadlessProgram() {
    char tmpl[] = "/tmp/drovelith-bench-XXXXXX";
    root_ = ::mkdtemp(tmpl);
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
    std::string program = DROVELITH_PROGRAM;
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
    fs::remove_all(root_, ec);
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
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

void BM_ProgramStartToCopilotReady(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    HeadlessProgram program;
    if (!program.wait_for("copilot-server-ready")) {
      state.SkipWithError("the program did not announce the copilot service");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_ProgramStartToCopilotReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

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
