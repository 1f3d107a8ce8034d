// The session supervisor over the real bridge server and a real Unix socket in a private runtime
// folder, against the editor-sim program. The server and its connection tasks run on the real
// clock; the supervisor's own timings are compressed in most scenarios (a check every 100 ms,
// 3 s grace, 6 s for a quick round), and one pass runs with the real ones.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/connection.hpp"
#include "app/commands/python.hpp"
#include "app/commands/ue_context.hpp"
#include "app/session/event_loop.hpp"
#include "app/session/supervisor.hpp"
#include "drovelith/ipc/pipe_transport.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/pipe_test_support.hpp"
#include "tests/support/session_test_support.hpp"

namespace drovelith::app {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using drovelith::testing::SimProcess;


const char* kScenario = R"({
  "replies": {
    "GetCurrentContext": {"data": {"status": "success", "data": {"ueVersion": "5.4.4", "projectName": "Demo", "editorMode": "Edit", "selectedActors": ["Cube"]}}},
    "ExecutePythonModule": {"execution": {"executionId": "run-1", "delayMs": 100, "output": "done\n"}}
  }
})";
// An editor that never answers the context request.
const char* kSilentScenario = R"({"replies": {"GetCurrentContext": {"noReply": true}}})";

// Polls `pred` every few milliseconds; false after `limit`.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

SessionTimings compressed() {
  SessionTimings t;
  t.grace = 3s;
  t.quick_round = 6s;
  t.pause_after_round = 100ms;
  t.pause_after_failure = 300ms;
  t.recheck_pause = 100ms;
  t.health_period = 100ms;
  return t;
}

class SessionOverSocket : public ::testing::Test {
 protected:
  ~SessionOverSocket() override {
    if (strand_) {
      auto signal = signal_;
      asio::post(*strand_, [signal] { signal->emit(asio::cancellation_type::terminal); });
      EXPECT_TRUE(eventually([&] { return done_->load(); })) << "the supervisor did not end";
      // Close the pipe and end the connection's tasks before the runtime goes.
      auto stopped = std::make_shared<std::atomic<bool>>(false);
      asio::co_spawn(ctx_, stop_server(state_.server), [stopped](std::exception_ptr) { stopped->store(true); });
      EXPECT_TRUE(eventually([&] { return stopped->load(); }));
    }
    work_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }

  static asio::awaitable<void> stop_server(SharedServer server) {
    auto guard = co_await server->async_lock();
    if (guard) co_await (*guard)->stop();
  }

  void start(SessionTimings timings) {
    SessionOptions options;
    options.timings = timings;
    options.fetch_lines = [](std::string_view) {};
    strand_.emplace(asio::make_strand(ctx_.get_executor()));
    t0_ = std::chrono::steady_clock::now();
    auto bridge = std::make_shared<ServerSessionBridge>(state_.server);
    auto done = done_;
    asio::co_spawn(*strand_, ipc_session_supervisor(app_, bridge, std::move(options)),
                   asio::bind_cancellation_slot(signal_->slot(), [done](std::exception_ptr) { done->store(true); }));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }

  std::string scenario_file(const std::string& text) {
    const std::string path = (dir_.root() / ("scenario-" + std::to_string(files_++) + ".json")).string();
    std::ofstream(path) << text;
    return path;
  }
  std::unique_ptr<SimProcess> sim(const std::string& scenario = kScenario) {
    return std::make_unique<SimProcess>(
        std::vector<std::string>{"--scenario", scenario_file(scenario), "--connect-timeout-ms", "10000", "--pipe",
                                 dir_.pipe_name()});
  }

  // The connection and server-status events as (ms since start, "name payload").
  std::vector<std::pair<long, std::string>> timeline() const {
    std::vector<std::pair<long, std::string>> lines;
    for (const auto& e : app_->events()) {
      if (e.name != kUEConnectionChangedEvent && e.name != kIpcServerStatusEvent) continue;
      lines.emplace_back(std::chrono::duration_cast<std::chrono::milliseconds>(e.at - t0_).count(),
                         e.name + " " + e.payload.dump());
    }
    return lines;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& [ms, l] : timeline()) out.push_back(l);
    return out;
  }
  std::size_t count(const std::string& line) const {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l == line ? 1 : 0;
    return n;
  }
  // The time of the n-th (from 1) event `line`, in ms since start; -1 when there is none.
  long time_of(const std::string& line, std::size_t n = 1) const {
    for (const auto& [ms, l] : timeline()) {
      if (l == line && --n == 0) return ms;
    }
    return -1;
  }
  long now_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0_).count();
  }

  // Runs `op` on the runtime and waits for its result.
  template <class T>
  T run(asio::awaitable<T> op) {
    auto out = ipc::testing::start(asio::any_io_executor(ctx_.get_executor()), std::move(op));
    EXPECT_TRUE(eventually([&] { return finished(out); }, 30s));
    return std::move(*out->value);
  }

  drovelith::testing::TempRuntimeDir dir_;
  RecordedBreadcrumbs crumbs_;
  SharedState state_ = SharedState::create(dir_.pipe_name());
  std::shared_ptr<RecordingAppHandle> app_ = std::make_shared<RecordingAppHandle>(state_);
  // Declared after the state, so that the runtime (and every task frame it still holds) goes first.
  asio::io_context ctx_{2};
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ctx_);
  std::vector<std::thread> threads_;
  std::optional<asio::strand<asio::io_context::executor_type>> strand_;
  std::shared_ptr<asio::cancellation_signal> signal_ = std::make_shared<asio::cancellation_signal>();
  std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
  std::chrono::steady_clock::time_point t0_;
  int files_ = 0;
};

TEST_F(SessionOverSocket, ALongRoundReportsTheEditorsLeavingAtOnceAndListensAgain) {
  start(compressed());
  ASSERT_TRUE(eventually([&] { return count(kStatus) == 1; }));
  auto editor = sim();
  ASSERT_TRUE(eventually([&] { return count(kVersioned) == 1; })) << ::testing::PrintToString(lines());
  const UEConnectionInfo info = run(read_ue_info(state_.ue_info));
  EXPECT_EQ(info, (UEConnectionInfo{true, "5.4.4", "Demo"}));
  std::this_thread::sleep_for(6500ms);  // longer than a quick round
  EXPECT_EQ(count(kNotConnected), 0u) << "the link is healthy: the round goes on";
  const long quit = now_ms();
  editor->command(R"({"quit":true})");
  EXPECT_EQ(editor->exit_code(), 0);
  ASSERT_TRUE(eventually([&] { return count(kStatus) == 2; }));
  EXPECT_EQ(lines(), (std::vector<std::string>{kStatus, kConnected, kVersioned, kNotConnected, kStatus}));
  // Five checks 100 ms apart, the stop's 500 ms pause, then at once.
  EXPECT_LT(time_of(kNotConnected) - quit, 2500);
  EXPECT_GE(time_of(kNotConnected) - quit, 500);
  EXPECT_EQ(crumbs_.errors(), std::vector<std::string>{"ipc: connection_lost: confirmed after threshold checks"});
  // The next round accepts the next editor.
  auto second = sim();
  ASSERT_TRUE(eventually([&] { return count(kVersioned) == 2; }));
}

TEST_F(SessionOverSocket, AQuickReconnectWithinTheGraceNeverShowsNotConnected) {
  // A longer grace than the other scenarios: the second editor-sim must start and connect within
  // it, which on a loaded two-core machine took more than 3 s.
  SessionTimings timings = compressed();
  timings.grace = 6s;
  start(timings);
  ASSERT_TRUE(eventually([&] { return count(kStatus) == 1; }));
  auto first = sim();
  ASSERT_TRUE(eventually([&] { return count(kVersioned) == 1; }));
  first->command(R"({"quit":true})");
  EXPECT_EQ(first->exit_code(), 0);
  // Once the next round listens (one that comes before is held for that round: below).
  ASSERT_TRUE(eventually([&] { return count(kStatus) == 2; }));
  auto second = sim();
  ASSERT_TRUE(eventually([&] { return count(kVersioned) == 2; })) << ::testing::PrintToString(lines());
  std::this_thread::sleep_for(6500ms);  // past the grace
  EXPECT_EQ(lines(), (std::vector<std::string>{kStatus, kConnected, kVersioned, kStatus, kConnected, kVersioned}));
}

TEST_F(SessionOverSocket, AQuickDisconnectWithoutAReturnReportsAfterTheGraceWhileTheNextRoundWaits) {
  start(compressed());
  ASSERT_TRUE(eventually([&] { return count(kStatus) == 1; }));
  auto editor = sim();
  ASSERT_TRUE(eventually([&] { return count(kVersioned) == 1; }));
  editor->command(R"({"quit":true})");
  ASSERT_TRUE(eventually([&] { return count(kNotConnected) == 1; }));
  EXPECT_EQ(lines(), (std::vector<std::string>{kStatus, kConnected, kVersioned, kStatus, kNotConnected}));
  // The next round began 100 ms after the round ended; the report came 3 s after that end.
  const long held = time_of(kNotConnected) - time_of(kStatus, 2);
  EXPECT_GE(held, 2900 - 100);
  EXPECT_LT(held, 2900 + 700);
}

TEST_F(SessionOverSocket, AnEditorThatLeavesBeforeAnsweringEndsTheRoundWithoutAStop) {
  start(compressed());
  ASSERT_TRUE(eventually([&] { return count(kStatus) == 1; }));
  auto editor = sim(kSilentScenario);
  ASSERT_TRUE(eventually([&] { return count(kConnected) == 1; }));
  ASSERT_TRUE(editor->wait_line([](const json::Value& l) { return l.value("request", "") == "GetCurrentContext"; }));
  editor->command(R"({"quit":true})");
  ASSERT_TRUE(eventually([&] { return count(kStatus) == 2; }));
  EXPECT_EQ(lines(), (std::vector<std::string>{kStatus, kConnected, kNotConnected, kStatus}));
  // Without a stop the next round follows 100 ms after the report; a stop would add its 500 ms
  // pause, so anything under 600 ms tells them apart, with room for a loaded machine.
  EXPECT_LT(time_of(kStatus, 2) - time_of(kNotConnected), 590);
  EXPECT_TRUE(crumbs_.errors().empty()) << ::testing::PrintToString(crumbs_.errors());
  // The listener stayed: the next editor is accepted.
  auto next = sim();
  ASSERT_TRUE(eventually([&] { return count(kVersioned) == 1; }));
}

TEST_F(SessionOverSocket, ASecondEditorIsToldAtOnceThatTheBridgeIsTakenAndTheFirstStaysServed) {
  start(compressed());
  ASSERT_TRUE(eventually([&] { return count(kStatus) == 1; }));
  auto first = sim();
  ASSERT_TRUE(eventually([&] { return count(kVersioned) == 1; }));
  const auto knocked = std::chrono::steady_clock::now();
  auto second = sim();
  ASSERT_TRUE(second->wait_line([](const json::Value& l) {
    return l.value("received", "") == "Event" && l.value("event", "") == "VersionCheckResult" &&
           l["data"]["compatible"] == false && l["data"]["message"] == ipc::kBridgeBusyText;
  }));
  EXPECT_EQ(second->exit_code(), 0) << "the stream ends cleanly after the reason";
  EXPECT_LT(std::chrono::steady_clock::now() - knocked, 5s);
  std::this_thread::sleep_for(300ms);  // three health checks
  EXPECT_EQ(lines(), (std::vector<std::string>{kStatus, kConnected, kVersioned}));
  EXPECT_EQ(run(read_ue_info(state_.ue_info)), (UEConnectionInfo{true, "5.4.4", "Demo"}));
  first->command(R"({"event":"ConfigUpdated","config_type":"after"})");
  first->command(R"({"quit":true})");
  EXPECT_EQ(first->exit_code(), 0);
}

TEST_F(SessionOverSocket, AnEditorThatComesWhileTheRoundOfOneThatLeftEndsIsServedByTheNextRound) {
  SessionTimings timings = compressed();
  timings.grace = 6s;  // as in the quick reconnect: room for editor-sim to start on a loaded machine
  start(timings);
  ASSERT_TRUE(eventually([&] { return count(kStatus) == 1; }));
  auto first = sim();
  ASSERT_TRUE(eventually([&] { return count(kVersioned) == 1; }));
  first->command(R"({"quit":true})");
  EXPECT_EQ(first->exit_code(), 0);
  // At once, while the round of the first one still counts its missed checks.
  auto second = sim();
  ASSERT_TRUE(eventually([&] { return count(kVersioned) == 2; })) << ::testing::PrintToString(lines());
  EXPECT_EQ(lines(), (std::vector<std::string>{kStatus, kConnected, kVersioned, kStatus, kConnected, kVersioned}));
  EXPECT_TRUE(second->wait_line([](const json::Value& l) { return l.value("request", "") == "GetCurrentContext"; }));
  second->command(R"({"quit":true})");
  EXPECT_EQ(second->exit_code(), 0);
  for (const auto& l : second->output()) {
    EXPECT_FALSE(l.value("event", "") == "VersionCheckResult" && l["data"]["message"].is_string()) << l.dump();
  }
}

TEST_F(SessionOverSocket, EditorEventsRequestsAndCommandsOverTheSocket) {
  start(compressed());
  auto editor = sim();
  ASSERT_TRUE(eventually([&] { return count(kVersioned) == 1; }));
  ASSERT_TRUE(eventually([&] {
    auto server = state_.server->try_lock();
    return server && (*server)->broadcast_tx.receiver_count() >= 1;
  })) << "the event loop";

  editor->command(R"({"event":"SelectionChanged","editor_mode":"Blueprint","selected_node_count":2})");
  ASSERT_TRUE(eventually([&] {
    const auto c = app_->events_named(kUEContextChangedEvent);
    return !c.empty() && c.back().payload["editorMode"] == "Blueprint";
  }));
  EXPECT_EQ(app_->events_named(kUEContextChangedEvent).back().payload.dump(),
            R"({"editorMode":"Blueprint","activeWindow":"LevelEditor","selectedActorCount":0,"primaryActor":null,"selectedAssetCount":0,"primaryAsset":null,"activeBlueprintPath":null,"activeBlueprintName":null,"activeGraphName":null,"selectedNodeCount":2,"primaryNode":null})");

  editor->command(
      R"({"quickMenu":{"prompt":"Explain","prompt_id":"p1","category":"learn","auto_open":true,"source_context":{"asset_path":"/Game/BP","graph_name":null,"node_ids":["n1"]}}})");
  ASSERT_TRUE(editor->wait_line([](const json::Value& l) {
    return l.value("received", "") == "Response" && l["response"]["data"] == R"({"status":"ok"})" &&
           l["response"]["success"] == true;
  })) << "the answer reaches the editor";
  ASSERT_EQ(app_->events_named(kShowSidebarEvent).size(), 1u);
  EXPECT_EQ(app_->events_named(kShowSidebarEvent)[0].payload, nullptr);
  ASSERT_EQ(app_->events_named(kQuickMenuPromptEvent).size(), 1u);
  EXPECT_EQ(app_->events_named(kQuickMenuPromptEvent)[0].payload,
            R"({"prompt":"Explain","promptId":"p1","category":"learn","sourceContext":{"assetPath":"/Game/BP","graphName":null,"nodeIds":["n1"]}})");

  // The status update emits its own short-form context; the loop handles one message at a time,
  // so the ContextChanged after it gives the next, full-form one.
  const std::size_t contexts = app_->events_named(kUEContextChangedEvent).size();
  editor->command(R"({"event":"ConnectionStatus","status":"connected","ue_version":"5.5.0","project_name":"Other"})");
  editor->command(R"({"event":"ContextChanged","asset_path":"/Game/BP","asset_name":"BP","asset_class":"Blueprint"})");
  ASSERT_TRUE(eventually([&] { return app_->events_named(kUEContextChangedEvent).size() == contexts + 2; }));
  EXPECT_EQ(count(R"(ue-connection-changed {"connected":true,"version":"5.5.0","projectName":"Other"})"), 1u);
  const auto all = app_->events_named(kUEContextChangedEvent);
  EXPECT_EQ(all[contexts].payload["selectedActorCount"], 0) << "the short form reads only the count members";
  EXPECT_EQ(all[contexts + 1].payload["selectedActorCount"], 1) << "the full form counts the list";

  // The commands against the same editor.
  auto python = run(execute_ue_command("py tool.py a b", std::nullopt, state_.server, state_.ue_info));
  ASSERT_TRUE(python.ok()) << python.error();
  EXPECT_EQ(python->get<std::string>(), R"({"success":true,"output":"done\n"})");
  EXPECT_TRUE(editor->wait_line([](const json::Value& l) {
    return l.value("request", "") == "ExecutePythonModule" && l["data"]["module"] == "tool" &&
           l["data"]["function"] == "main" && l["data"]["args"] == R"(["a","b"])";
  }));
  auto context = run(get_ue_context(state_.server));
  ASSERT_TRUE(context.ok());
  EXPECT_EQ((*context)["primaryActor"], "Cube");
  auto status = run(get_ipc_server_status(state_.server));
  // The command names the bridge's own pipe, whatever name this test's server took.
  EXPECT_EQ(status->dump(),
            R"({"running":true,"connected":true,"pipe_name":"drovelith_bridge","pipe_full_path":"\\\\.\\pipe\\drovelith_bridge"})");
  auto refreshed = run(refresh_ue_connection(app_, state_.server, state_.ue_info));
  EXPECT_EQ(refreshed->dump(), R"({"connected":true,"version":"5.4.4","projectName":"Demo"})");
}

// One pass with the real timings: five one-second checks, the stop's 500 ms, the 500 ms pause,
// and the 8 s held back while the next round waits.
TEST_F(SessionOverSocket, RealTimingsOfAQuickDisconnect) {
  start(SessionTimings{});
  ASSERT_TRUE(eventually([&] { return count(kStatus) == 1; }));
  auto editor = sim();
  ASSERT_TRUE(eventually([&] { return count(kVersioned) == 1; }));
  const long quit = now_ms();
  editor->command(R"({"quit":true})");
  ASSERT_TRUE(eventually([&] { return count(kNotConnected) == 1; }, 30s));
  EXPECT_EQ(lines(), (std::vector<std::string>{kStatus, kConnected, kVersioned, kStatus, kNotConnected}));
  const long next_round = time_of(kStatus, 2) - quit;  // 4 to 5 s of checks, 0.5 s stop, 0.5 s pause
  EXPECT_GE(next_round, 5000 - 200);
  EXPECT_LT(next_round, 6000 + 800);
  const long held = time_of(kNotConnected) - time_of(kStatus, 2);  // 8 s from the round's end
  EXPECT_GE(held, 7500 - 100);
  EXPECT_LT(held, 7500 + 800);
}

}  // namespace
}  // namespace drovelith::app
