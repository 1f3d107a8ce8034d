// drovelith-browser-shell: the pages on the browser back end with simulated windows, for the
// browser suites and for looking at the pages in any browser. Prints one JSON line with the
// origin and each window's page address, then serves until stdin closes or it is killed.
//
//   drovelith-browser-shell [--port N] [--test-commands]
//
// --test-commands adds commands the browser suites use to reach the back end: `e2e_echo` answers
// its arguments and calling window, `e2e_stream` sends {n} 0..count-1 on its channel `onEvent`
// before answering, `e2e_emit` emits {event, payload} to every listening page (`target`: to one
// window).
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "shell/browser/browser_shell.hpp"
#include "shell/sim/sim_backend.hpp"

namespace {

using drovelith::json::Value;
using namespace drovelith::shell;

void test_commands(Shell& shell) {
  shell.set_command_handler([&shell](Invocation call, Reply reply) {
    if (call.command == "e2e_echo") return reply.ok(Value{{"window", call.window}, {"args", call.args}});
    if (call.command == "e2e_stream") {
      auto channel = call.channel("onEvent");
      if (!channel) return reply.fail(channel.error());
      const int count = call.args.value("count", 3);
      for (int i = 0; i < count; ++i) (void)channel->send(Value{{"n", i}});
      return reply.ok(count);
    }
    if (call.command == "e2e_emit") {
      const std::string event = call.args.value("event", "");
      const Value payload = call.args.value("payload", Value());
      auto sent = call.args.contains("target") ? shell.emit_to(call.args.value("target", ""), event, payload)
                                               : shell.emit(event, payload);
      if (!sent) return reply.fail(sent.error());
      return reply.ok(nullptr);
    }
    reply.fail(unknown_command_error(call.command));
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  bool with_test_commands = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
    else if (arg == "--test-commands") with_test_commands = true;
    else {
      std::fprintf(stderr, "usage: drovelith-browser-shell [--port N] [--test-commands]\n");
      return 2;
    }
  }
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  sim::SimBackend backend;
  sim::SimPlugins plugins;
  const AssetTable& assets = embedded_pages();
  Shell shell(build_app_context(assets), backend, plugins.plugins());
  if (with_test_commands) test_commands(shell);
  auto server = browser::BrowserShell::start(io.get_executor(), shell, assets, port);
  if (!server) {
    std::fprintf(stderr, "drovelith-browser-shell: %s\n", server.error().c_str());
    return 1;
  }
  Value pages = Value::object();
  for (const auto& label : shell.window_labels()) pages[label] = (*server)->page_address(label);
  std::cout << Value{{"origin", (*server)->origin()}, {"pages", pages}}.dump() << std::endl;

  std::thread pool([&io] { io.run(); });
  // Ends when the parent closes our stdin (the test harness does so on teardown).
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (*server)->stop();
  work.reset();
  io.stop();
  pool.join();
  return 0;
}
