// The copilot's editor actions through the bridge's real Unix socket, per call, beside the
// bridge's own exchange for the same request in the same run:
//  - BM_ActionSearchNodeTemplates: execute_action("search_node_templates"): the connection
//    check, the argument checks, the exchange under the server's mutex, the reply's reading;
//  - BM_BridgeSearchNodeTemplates: the same SearchNodeTemplates request sent with
//    IPCServer::send_request under the mutex, nothing else;
//  - BM_ActionExecutePython: execute_action("execute_python") whose reply says "started", with
//    the wait for the completion event;
//  - BM_BridgeExecutePython: the same ExecutePythonCode request and wait_for_execution.
//  - BM_McpToolCallAgainstTheChats: the search through the MCP endpoint beside the chat's call,
//    with both medians and what the endpoint adds.
// The editor's end is a thread of its own that answers at once as the plug-in does: an array of
// one template, or "started" followed by the completion. The ratio of each pair is what the
// action adds to the bridge per call.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/copilot/action.hpp"
#include "app/copilot/action_execute.hpp"
#include "app/mcp/approval_gate.hpp"
#include "app/mcp/server.hpp"
#include "drovelith/ipc/pipe_name.hpp"
#include "drovelith/ipc/pipe_platform.hpp"
#include "drovelith/ipc/waiter.hpp"
#include "drovelith/support/runtime.hpp"
#include "latency.hpp"
#include "socket_peer.hpp"
#include "tests/support/temp_configuration.hpp"

namespace {

namespace asio = boost::asio;
namespace ipc = drovelith::ipc;
namespace copilot = drovelith::copilot;
namespace app = drovelith::app;
namespace json = drovelith::json;
namespace mcp = drovelith::mcp;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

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
// connected, and the program's runtime with two threads.
class ActionRig {
 public:
  ActionRig() : state_(app::SharedState::create()), app_(std::make_shared<app::RecordingAppHandle>(state_)) {
    ok_ = asio::co_spawn(ctx_, connect(), asio::use_future).get();
    if (ok_) state_.ue_info->try_write().value()->connected = true;
  }
  ~ActionRig() {
    asio::co_spawn(ctx_, stop(state_.server), asio::use_future).get();
    if (peer_.joinable()) peer_.join();
    if (fd_ >= 0) ::close(fd_);
    runtime_.stop();
  }

  bool ok() const { return ok_; }
  app::SharedServer server() const { return state_.server; }
  const std::shared_ptr<app::RecordingAppHandle>& handle() const { return app_; }
  asio::any_io_executor executor() { return ctx_.get_executor(); }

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
  drovelith::Runtime runtime_{2};
  asio::io_context& ctx_ = runtime_.io();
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

// The same search through the MCP endpoint, as a client sends it: tools/call over a kept-alive
// loopback connection with the bearer token, the approvals' verdict (a read-only tool runs at
// once; the chat mode read from the settings file) and the audit line, answered as JSON. Each
// iteration makes one call the chat's way (execute_action, what the agent loop awaits for a tool
// call) and one through the endpoint, so both medians come from the same run; "added_p50_us" is
// what the endpoint adds to a call.
class McpClient {
 public:
  McpClient(std::uint16_t port, std::string token) : socket_(io_), token_(std::move(token)) {
    socket_.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    auto init = post(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                     R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
    session_ = init.session;
  }
  bool call(int id) {
    auto reply = post(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                      R"(,"method":"tools/call","params":{"name":"search_node_templates","arguments":{"query":"print"}}})");
    return reply.status == 200 && reply.body.find(R"("isError":false)") != std::string::npos;
  }

 private:
  struct Reply {
    unsigned status = 0;
    std::string session;
    std::string body;
  };
  Reply post(const std::string& body) {
    http::request<http::string_body> req{http::verb::post, "/mcp", 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::authorization, "Bearer " + token_);
    req.set(http::field::content_type, "application/json");
    req.set(http::field::accept, "application/json");
    if (!session_.empty()) req.set("mcp-session-id", session_);
    req.body() = body;
    req.prepare_payload();
    http::write(socket_, req);
    http::response<http::string_body> res;
    http::read(socket_, buffer_, res);
    return {res.result_int(), std::string(res["mcp-session-id"]), std::move(res.body())};
  }

  asio::io_context io_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  std::string token_;
  std::string session_;
};

void BM_McpToolCallAgainstTheChats(benchmark::State& state) {
  ActionRig rig;
  if (!rig.ok()) return state.SkipWithError("no connection");
  drovelith::testing::TempConfiguration config;
  auto audit = std::make_shared<copilot::ToolAuditLog>(config.manager()->config_dir());
  mcp::McpServerOptions options;
  options.port = 0;
  options.token = drovelith::mcp::make_token();
  options.call_tool = mcp::make_approving_caller({rig.handle(), config.manager(), std::make_shared<copilot::ApprovalDesk>(),
                                                  audit, std::make_shared<mcp::ActivityLog>(), {}});
  auto server = mcp::start_mcp_server(rig.executor(), rig.handle(), options);
  if (!server) return state.SkipWithError(server.error().c_str());
  McpClient client((*server)->port(), options.token);
  std::vector<double> chat, through_mcp;
  int failures = 0;
  int id = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    failures += rig.run(rig.act("search_node_templates", R"({"query":"print"})")) ? 0 : 1;
    auto t1 = std::chrono::steady_clock::now();
    failures += client.call(++id) ? 0 : 1;
    auto t2 = std::chrono::steady_clock::now();
    chat.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    through_mcp.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  (*server)->close();
  audit->flush();
  count_failures(state, failures);
  const double chat_p50 = drovelith::bench::percentile(chat, 0.5);
  const double mcp_p50 = drovelith::bench::percentile(through_mcp, 0.5);
  state.counters["chat_p50_us"] = chat_p50;
  state.counters["mcp_p50_us"] = mcp_p50;
  state.counters["added_p50_us"] = mcp_p50 - chat_p50;
  state.counters["ratio"] = chat_p50 > 0 ? mcp_p50 / chat_p50 : 0;
}

BENCHMARK(BM_ActionSearchNodeTemplates)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_McpToolCallAgainstTheChats)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BridgeSearchNodeTemplates)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ActionExecutePython)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BridgeExecutePython)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
