// The copilot's editor actions through the bridge's real Unix socket, per call, beside the
// bridge's own exchange for the same request in the same run:
//  - BM_ActionSearchNodeTemplates: execute_action("search_node_templates"): the connection
//    check, the argument checks, the exchange under the server's mutex, the reply's reading;
//  - BM_BridgeSearchNodeTemplates: the same SearchNodeTemplates request sent with
//    IPCServer::send_request under the mutex, nothing else;
//  - BM_ActionExecutePython: execute_action("execute_python") whose reply says "started", with
//    the wait for the completion event;
//  - BM_BridgeExecutePython: the same ExecutePythonCode request and wait_for_execution.
// The editor's end is a thread of its own that answers at once as the plug-in does: an array of
// one template, or "started" followed by the completion. The ratio of each pair is what the
// action adds to the bridge per call.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/copilot/action.hpp"
#include "app/copilot/action_execute.hpp"
#include "drovelith/ipc/pipe_name.hpp"
#include "drovelith/ipc/pipe_platform.hpp"
#include "drovelith/ipc/waiter.hpp"
#include "socket_peer.hpp"

namespace {

namespace asio = boost::asio;
namespace ipc = drovelith::ipc;
namespace copilot = drovelith::copilot;
namespace app = drovelith::app;
namespace json = drovelith::json;

// The plug-in's side: answers searches with one template and Python runs with "started" and
// then the completion; passes over heartbeats; ends with the stream.
void plugin_peer(int fd) {
  const std::string templates = R"([{"name":"Print String","category":"Utilities|String"}])";
  std::vector<std::uint8_t> frame;
  std::uint64_t runs = 0;
  while (drovelith::bench::read_frame(fd, frame)) {
    auto message = ipc::IPCMessage::from_binary(frame);
    if (!message || message->message_type != ipc::MessageType::Request) continue;
    auto request = ipc::RequestType::from_binary(message->payload);
    if (!request) continue;
    std::vector<std::vector<std::uint8_t>> out;
    if (request->get_if<ipc::RequestType::ExecutePythonCode>() != nullptr) {
      const std::string id = "bench-" + std::to_string(++runs);
      const std::string started = R"({"status":"started","execution_id":")" + id + R"("})";
      out.push_back(ipc::IPCMessage::new_response(ipc::ResponsePayload::succeeded(
                                                      message->id, {started.begin(), started.end()}))
                        ->encode());
      out.push_back(
          ipc::IPCMessage::new_event(ipc::EventType::PythonExecutionCompleted{id, true, "done\n", std::nullopt})
              ->encode());
    } else {
      out.push_back(ipc::IPCMessage::new_response(
                        ipc::ResponsePayload::succeeded(message->id, {templates.begin(), templates.end()}))
                        ->encode());
    }
    for (const auto& bytes : out) {
      auto framed = ipc::encode_frame(bytes);
      if (!framed || !drovelith::bench::write_all(fd, *framed)) return;
    }
  }
}

// The shared state with its server listening on a private socket, the plug-in's thread
// connected, and a runtime of two threads.
class ActionRig {
 public:
  ActionRig() : state_(app::SharedState::create()), app_(std::make_shared<app::RecordingAppHandle>(state_)) {
    for (int i = 0; i < 2; ++i) pool_.emplace_back([this] { ctx_.run(); });
    ok_ = asio::co_spawn(ctx_, connect(), asio::use_future).get();
    if (ok_) state_.ue_info->try_write().value()->connected = true;
  }
  ~ActionRig() {
    asio::co_spawn(ctx_, stop(state_.server), asio::use_future).get();
    if (peer_.joinable()) peer_.join();
    if (fd_ >= 0) ::close(fd_);
    work_.reset();
    for (auto& t : pool_) t.join();
  }

  bool ok() const { return ok_; }
  app::SharedServer server() const { return state_.server; }

  // Runs `op` on the runtime and returns its result.
  template <class T>
  T run(asio::awaitable<T> op) {
    return asio::co_spawn(ctx_, std::move(op), asio::use_future).get();
  }

  // Whether the action succeeded.
  asio::awaitable<bool> act(std::string name, std::string args) {
    auto parsed = json::parse(args);
    auto outcome = co_await copilot::execute_action(app_, std::move(name), copilot::action_args_from_json(*parsed));
    co_return outcome && outcome->success;
  }

 private:
  asio::awaitable<bool> connect() {
    auto guard = co_await state_.server->async_lock();
    auto started = co_await (*guard)->start_async();
    if (!started.ok()) co_return false;
    auto accepted = (*guard)->accept_connection();
    fd_ = drovelith::bench::connect_to(ipc::pipe_os_address(ipc::kBridgePipeName));
    if (fd_ < 0) co_return false;
    peer_ = std::thread(plugin_peer, fd_);
    auto result = co_await std::move(accepted);
    if (!result.ok()) co_return false;
    co_await (*guard)->start_tasks();
    co_return true;
  }
  static asio::awaitable<void> stop(app::SharedServer server) {
    auto guard = co_await server->async_lock();
    if (guard) co_await (*guard)->stop();
  }

  drovelith::bench::RuntimeDir dir_;
  app::SharedState state_;
  std::shared_ptr<app::RecordingAppHandle> app_;
  asio::io_context ctx_{2};
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ctx_);
  std::vector<std::thread> pool_;
  std::thread peer_;
  int fd_ = -1;
  bool ok_ = false;
};

asio::awaitable<bool> bridge_search(app::SharedServer server) {
  ipc::RequestType request = ipc::RequestType::SearchNodeTemplates{"print", 10};
  auto guard = co_await server->async_lock();
  auto reply = co_await (*guard)->send_request(std::move(request), copilot::kEditorRequestTimeoutMs);
  co_return reply.ok() && reply->success;
}

asio::awaitable<bool> bridge_python(app::SharedServer server) {
  ipc::RequestType request =
      ipc::RequestType::ExecutePythonCode{copilot::python_wrapper_script("print('hi')"), 30, "error"};
  std::string id;
  {
    auto guard = co_await server->async_lock();
    auto reply = co_await (*guard)->send_request(std::move(request), copilot::python_request_timeout_ms(30));
    if (!reply.ok() || !reply->success) co_return false;
    auto text = reply->data_text();
    if (!text.ok() || !text->has_value()) co_return false;
    auto parsed = json::parse(**text);
    if (!parsed) co_return false;
    id = parsed->value("execution_id", "");
  }
  auto guard = co_await server->async_lock();
  auto outcome = co_await ipc::wait_for_execution(**guard, std::move(id), 30000);
  co_return outcome.ok() && outcome->success;
}

void count_failures(benchmark::State& state, int failures) {
  if (failures > 0) state.SkipWithError("a call failed");
  state.SetItemsProcessed(state.iterations());
}

void BM_ActionSearchNodeTemplates(benchmark::State& state) {
  ActionRig rig;
  if (!rig.ok()) return state.SkipWithError("no connection");
  int failures = 0;
  for (auto _ : state) {
    failures += rig.run(rig.act("search_node_templates", R"({"query":"print"})")) ? 0 : 1;
  }
  count_failures(state, failures);
}

void BM_BridgeSearchNodeTemplates(benchmark::State& state) {
  ActionRig rig;
  if (!rig.ok()) return state.SkipWithError("no connection");
  int failures = 0;
  for (auto _ : state) failures += rig.run(bridge_search(rig.server())) ? 0 : 1;
  count_failures(state, failures);
}

void BM_ActionExecutePython(benchmark::State& state) {
  ActionRig rig;
  if (!rig.ok()) return state.SkipWithError("no connection");
  int failures = 0;
  for (auto _ : state) {
    failures += rig.run(rig.act("execute_python", R"j({"code":"print('hi')"})j")) ? 0 : 1;
  }
  count_failures(state, failures);
}

void BM_BridgeExecutePython(benchmark::State& state) {
  ActionRig rig;
  if (!rig.ok()) return state.SkipWithError("no connection");
  int failures = 0;
  for (auto _ : state) failures += rig.run(bridge_python(rig.server())) ? 0 : 1;
  count_failures(state, failures);
}

BENCHMARK(BM_ActionSearchNodeTemplates)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BridgeSearchNodeTemplates)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ActionExecutePython)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BridgeExecutePython)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
