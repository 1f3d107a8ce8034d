// editor-sim: a stand-in for the editor plug-in. It connects to the bridge pipe, behaves as its
// scenario says, takes commands as JSON lines on standard input and prints every message it
// receives or sends as a JSON line on standard output (see README.md).
//
//   editor-sim [--scenario FILE] [--pipe NAME] [--connect-timeout-ms N]
//
// Exit codes: 0 after {"quit":true} or when the application closed the connection, 1 after a
// receive error, 2 for bad arguments or a bad scenario, 3 when no connection could be made.

#ifndef _WIN32
#include <signal.h>
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "drovelith/ipc/pipe_name.hpp"
#include "drovelith/ipc/pipe_platform.hpp"
#include "editor_sim.hpp"
#include "scenario.hpp"

namespace asio = boost::asio;
namespace ipc = drovelith::ipc;
namespace json = drovelith::json;
namespace sim = drovelith::editor_sim;

namespace {

void print_line(const json::Value& value) {
  const std::string line = value.dump(-1, ' ', false, json::Value::error_handler_t::replace) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

[[noreturn]] void finish(int code) {
  std::fflush(stdout);
  // The standard-input thread may be blocked in a read; leave without unwinding it.
  std::_Exit(code);
}

[[noreturn]] void start_error(const std::string& text, bool show_usage) {
  print_line(json::Value{{"error", text}});
  std::fprintf(stderr, "editor-sim: %s\n", text.c_str());
  if (show_usage) std::fprintf(stderr, "usage: editor-sim [--scenario FILE] [--pipe NAME] [--connect-timeout-ms N]\n");
  finish(2);
}

[[noreturn]] void usage_error(const std::string& text) { start_error(text, true); }

}  // namespace

int main(int argc, char** argv) {
#ifndef _WIN32
  ::signal(SIGPIPE, SIG_IGN);
#endif
  std::string scenario_path;
  std::string pipe_name(ipc::kBridgePipeName);
  long connect_timeout_ms = 5000;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) usage_error("missing value after " + std::string(arg));
    const std::string value = argv[++i];
    if (arg == "--scenario") {
      scenario_path = value;
    } else if (arg == "--pipe") {
      pipe_name = value;
    } else if (arg == "--connect-timeout-ms") {
      char* end = nullptr;
      connect_timeout_ms = std::strtol(value.c_str(), &end, 10);
      if (end == value.c_str() || *end != '\0' || connect_timeout_ms < 0) usage_error("bad --connect-timeout-ms");
    } else {
      usage_error("unknown argument " + std::string(arg));
    }
  }

  sim::Scenario scenario;
  if (scenario_path.empty()) {
    scenario = sim::default_scenario();
  } else {
    auto loaded = sim::load_scenario(scenario_path);
    if (!loaded) start_error("scenario: " + loaded.error(), false);
    scenario = std::move(*loaded);
  }

  asio::io_context ctx;
  const ipc::PipeOptions options{ctx.get_executor()};
  // The application may start after us: retry until the time limit.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(connect_timeout_ms);
  std::shared_ptr<ipc::PipeConnection> connection;
  for (;;) {
    auto connected = ipc::connect_pipe(options, pipe_name);
    if (connected) {
      connection = std::move(*connected);
      break;
    }
    if (std::chrono::steady_clock::now() >= give_up) {
      print_line(json::Value{{"error", "connect failed: " + connected.error().message()}});
      finish(3);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  print_line(json::Value{{"connected", ipc::pipe_os_address(pipe_name)}});

  auto editor = std::make_shared<sim::EditorSim>(ctx.get_executor(), connection, std::move(scenario), print_line);
  std::thread([&ctx, editor] {
    std::string line;
    while (std::getline(std::cin, line)) {
      asio::post(ctx, [editor, line] { editor->submit_line(line); });
    }
  }).detach();

  int exit_code = 1;
  asio::co_spawn(ctx, editor->run(), [&](std::exception_ptr failure, int code) {
    exit_code = failure ? 1 : code;
    ctx.stop();
  });
  ctx.run();
  finish(exit_code);
}
