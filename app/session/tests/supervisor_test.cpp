// The session supervisor and its rounds over a fake bridge, on a manual clock with the real
// timings (500 ms and 2,000 ms pauses, a check a second, five misses, 30 s and 8 s): every page
// event is asserted with the time it was emitted, in milliseconds from the start.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/session/supervisor.hpp"
#include "fake_session_bridge.hpp"
#include "tests/support/session_test_support.hpp"

namespace drovelith::app {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace ev = ipc::events;



// Answers every GetCurrentContext with a version and project (and no further context).
TestEditor::Reply versioned_editor() {
  return answer_all(true, R"({"status":"ok","data":{"ueVersion":"5.4.4","projectName":"Demo"}})");
}
// Answers without a version.
TestEditor::Reply versionless_editor(bool with_project = false) {
  return answer_all(true, with_project ? R"({"editorMode":"Edit","projectName":"Demo"})" : R"({"editorMode":"Edit"})");
}

// One expected page event: milliseconds from the start, then "name payload".
using Timeline = std::vector<std::pair<int, std::string>>;

// A supervisor over a fake bridge, run on a strand so that the test can cancel it at the end.
//
// Time moves in steps of 100 ms, and every deadline of the supervisor falls on a step. The
// supervisor and the bridge run on the counting executor the scenario is given, and the clock
// moves only when that work is idle, so a step's work never spills into the next step and each
// event happens exactly at its time, with any number of runtime threads.
class Supervised {
 public:
  // `ex` is the scenario's counting executor. `setup` scripts the bridge before the supervisor
  // starts. `signal` cancels the supervisor; the test keeps it until the runtime's threads have
  // ended (the executor copy inside it is counted with fences, which the thread checker cannot
  // follow, so it is released on the test's thread after the join).
  Supervised(ManualSteadyClock& clock, const asio::any_io_executor& ex,
             std::shared_ptr<asio::cancellation_signal> signal,
             const std::function<void(FakeSessionBridge&)>& setup = {})
      : clock_(clock),
        work_(ex),
        rig_(clock),
        bridge_(std::make_shared<FakeSessionBridge>(rig_.state, clock, ex)),
        strand_(asio::make_strand(ex)),
        signal_(std::move(signal)),
        t0_(clock.now()) {
    if (setup) setup(*bridge_);
    SessionOptions options;
    options.clock = &clock;
    options.fetch_lines = [](std::string_view) {};
    supervisor_ = std::make_shared<SessionSupervisor>(rig_.app, bridge_, std::move(options));
    done_ = std::make_shared<std::atomic<bool>>(false);
    auto keep = supervisor_;
    auto done = done_;
    asio::co_spawn(strand_, supervisor_->run(),
                   asio::bind_cancellation_slot(signal_->slot(), [keep, done](std::exception_ptr) { done->store(true); }));
  }

  FakeSessionBridge& bridge() { return *bridge_; }
  Rig& rig() { return rig_; }

  // Lets the first round run up to its first wait (time 0).
  asio::awaitable<void> begin() {
    std::function<bool()> started = [this] { return bridge_->counts().starts >= 1; };
    co_await until(std::move(started), "the first round");
    co_await until_idle(work_);
  }

  // Lets `d` pass in steps of `step` (100 ms unless every deadline meanwhile falls on a coarser
  // grid), the handlers that fall due running at each step.
  asio::awaitable<void> advance(SteadyClock::duration d, SteadyClock::duration step = 100ms) {
    co_await until_idle(work_);
    for (SteadyClock::duration passed{}; passed < d; passed += step) co_await this->step(step);
  }
  // Lets time pass until `pred` holds; the time it held, in ms from the start.
  asio::awaitable<int> advance_until(std::function<bool()> pred, const char* what) {
    co_await until_idle(work_);
    for (int i = 0; i < 20000 && !pred(); ++i) co_await step();
    EXPECT_TRUE(pred()) << "gave up waiting for " << what;
    co_return now_ms();
  }
  // Waits, without moving time, until `pred` holds.
  asio::awaitable<void> wait_for(std::function<bool()> pred, const char* what) {
    co_await until(std::move(pred), what);
  }

  int now_ms() const { return ms_since_start(clock_.now()); }

  void expect_time(int ms, int expected, const std::string& what) const { EXPECT_EQ(ms, expected) << what; }

  // The connection and server-status events.
  Timeline timeline() const {
    Timeline lines;
    for (const auto& e : rig_.app->events()) {
      if (e.name != kUEConnectionChangedEvent && e.name != kIpcServerStatusEvent) continue;
      lines.emplace_back(ms_since_start(e.at), e.name + " " + e.payload.dump());
    }
    return lines;
  }
  std::size_t count(const std::string& line) const {
    std::size_t n = 0;
    for (const auto& [ms, l] : timeline()) n += l == line ? 1 : 0;
    return n;
  }
  void expect_timeline(const Timeline& expected) const {
    const Timeline got = timeline();
    std::vector<std::string> got_lines, expected_lines;
    for (const auto& [ms, l] : got) got_lines.push_back(l);
    for (const auto& [ms, l] : expected) expected_lines.push_back(l);
    EXPECT_EQ(got_lines, expected_lines);
    if (got.size() != expected.size()) return;
    for (std::size_t i = 0; i < got.size(); ++i) expect_time(got[i].first, expected[i].first, "event " + std::to_string(i));
  }

  // Ends the supervisor: the waiting accept fails, and the task is cancelled.
  asio::awaitable<void> finish() {
    bridge_->shut_down();
    auto signal = signal_;
    asio::post(strand_, [signal] { signal->emit(asio::cancellation_type::terminal); });
    // Named first: a closure with captures inside a co_await expression is destroyed twice.
    std::function<bool()> ended = [done = done_] { return done->load(); };
    co_await until(std::move(ended), "the supervisor to end");
  }

 private:
  // Moves the clock once the work of the last step is done, then waits for the work it starts.
  asio::awaitable<void> step(SteadyClock::duration d = 100ms) {
    co_await advance_when_idle(clock_, work_, d);
    co_await until_idle(work_);
  }
  int ms_since_start(SteadyClock::time_point t) const {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(t - t0_).count());
  }

  ManualSteadyClock& clock_;
  const asio::any_io_executor work_;  // counts what the supervisor and the bridge run
  Rig rig_;
  std::shared_ptr<FakeSessionBridge> bridge_;
  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<asio::cancellation_signal> signal_;
  std::shared_ptr<SessionSupervisor> supervisor_;
  std::shared_ptr<std::atomic<bool>> done_;
  SteadyClock::time_point t0_;
};

class SupervisorTest : public ::testing::TestWithParam<int> {
 protected:
  // As run_scenario, on GetParam() threads, the scenario handed a counting executor; the
  // cancellation signal of the supervisor (signal_) is released after the threads have ended and
  // before the runtime goes.
  void run(std::function<asio::awaitable<void>(asio::any_io_executor)> scenario) {
    asio::io_context ctx(GetParam());
    signal_ = std::make_shared<asio::cancellation_signal>();
    run_scenario_on(ctx, GetParam(), scenario, std::chrono::seconds(120));
    signal_.reset();
  }

  ManualSteadyClock clock_;
  RecordedBreadcrumbs crumbs_;
  std::shared_ptr<asio::cancellation_signal> signal_;
};

TEST_P(SupervisorTest, NoEditorEverConnects) {
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Supervised s(clock_, ex, signal_);
    co_await s.begin();
    co_await s.wait_for([&] { return s.count(kStatus) == 1; }, "the listener");
    co_await s.advance(60s, 1s);
    s.expect_timeline({{0, kStatus}});  // once; the round waits in accept
    const UEConnectionInfo info = co_await read_ue_info(s.rig().state.ue_info);
    EXPECT_EQ(info, UEConnectionInfo{});
    EXPECT_EQ(s.bridge().counts().starts, 1);
    EXPECT_EQ(s.bridge().counts().resets, 1);
    co_await s.finish();
  });
}

TEST_P(SupervisorTest, AnEditorThatStaysAndLeavesAfterTenMinutes) {
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Supervised s(clock_, ex, signal_);
    co_await s.begin();
    co_await s.advance(1s);
    s.bridge().connect(versioned_editor());
    co_await s.wait_for([&] { return s.count(kVersioned) == 1; }, "the version");
    EXPECT_EQ(s.bridge().counts().tasks, 1);
    co_await s.advance(599s, 1s);  // the checks fall on whole seconds
    co_await s.advance(500ms);
    EXPECT_EQ(s.bridge().counts().stops, 0) << "while the link is up the round goes on";
    s.bridge().drop_link();  // at 600.5 s; checks at 601 ... 605 s miss
    const int stopped = co_await s.advance_until([&] { return s.bridge().counts().stops == 1; }, "the stop");
    s.expect_time(stopped, 605500, "stop done (500 ms pause)");
    co_await s.advance_until([&] { return s.count(kStatus) == 2; }, "the next round");
    s.expect_timeline({
        {0, kStatus},
        {1000, kConnected},
        {1000, kVersioned},
        {605500, kNotConnected},  // not quick: at once
        {606000, kStatus},        // 500 ms later the next round
    });
    EXPECT_EQ(crumbs_.errors(), std::vector<std::string>{"ipc: connection_lost: confirmed after threshold checks"});
    co_await s.finish();
  });
}

TEST_P(SupervisorTest, AQuickDisconnectFollowedByAReconnectWithinTheGraceNeverShowsNotConnected) {
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Supervised s(clock_, ex, signal_);
    co_await s.begin();
    co_await s.advance(1s);
    s.bridge().connect(versioned_editor());
    co_await s.wait_for([&] { return s.count(kVersioned) == 1; }, "the version");
    co_await s.advance(4500ms);
    s.bridge().drop_link();  // at 5.5 s; the round ends at 10.5 s, 10.5 s after its start
    co_await s.advance_until([&] { return s.count(kStatus) == 2; }, "the next round");
    co_await s.advance(3500ms);  // 14.5 s: 8 s have not passed since 10.5 s
    s.bridge().connect(versioned_editor());
    co_await s.wait_for([&] { return s.count(kVersioned) == 2; }, "the version again");
    co_await s.advance(30s);
    s.bridge().drop_link();  // 44.5 s: that round lasted long, so its end reports at once
    co_await s.advance_until([&] { return s.count(kNotConnected) == 1; }, "not connected");
    s.expect_timeline({
        {0, kStatus},
        {1000, kConnected},
        {1000, kVersioned},
        {11000, kStatus},
        {14500, kConnected},
        {14500, kVersioned},
        {50000, kNotConnected},
    });
    co_await s.finish();
  });
}

TEST_P(SupervisorTest, AQuickDisconnectWithoutAReturnReportsEightSecondsLaterWhileTheNextRoundWaits) {
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Supervised s(clock_, ex, signal_);
    co_await s.begin();
    co_await s.advance(1s);
    s.bridge().connect(versioned_editor());
    co_await s.wait_for([&] { return s.count(kVersioned) == 1; }, "the version");
    co_await s.advance(4500ms);
    s.bridge().drop_link();
    co_await s.advance_until([&] { return s.count(kNotConnected) == 1; }, "not connected");
    s.expect_timeline({
        {0, kStatus},
        {1000, kConnected},
        {1000, kVersioned},
        {11000, kStatus},
        {18500, kNotConnected},  // the round ended at 10.5 s
    });
    // The same round still accepts the editor when it comes back.
    co_await s.advance(1s);
    s.bridge().connect(versioned_editor());
    co_await s.wait_for([&] { return s.count(kVersioned) == 2; }, "the version again");
    EXPECT_EQ(s.timeline().size(), 7u);
    EXPECT_EQ(s.bridge().counts().accepts, 2);
    EXPECT_EQ(s.bridge().counts().starts, 2);
    co_await s.finish();
  });
}

TEST_P(SupervisorTest, OnceAClientWasAcceptedTheGraceIsJudgedAtTheTopOfTheNextPass) {
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Supervised s(clock_, ex, signal_);
    co_await s.begin();
    co_await s.advance(1s);
    s.bridge().connect(versioned_editor());
    co_await s.wait_for([&] { return s.count(kVersioned) == 1; }, "the version");
    co_await s.advance(4500ms);
    s.bridge().drop_link();
    co_await s.advance_until([&] { return s.count(kStatus) == 2; }, "the next round");
    co_await s.advance(1500ms);  // 12.5 s
    // An editor that connects but is gone before telling its version.
    s.bridge().connect(versionless_editor());
    co_await s.wait_for([&] { return s.count(kConnected) == 2; }, "the second editor");
    s.bridge().drop_link();
    co_await s.advance_until([&] { return s.count(kNotConnected) == 2; }, "the held-back report");
    // That round found the link gone 500 ms after its fetch and ended at 13 s without a stop;
    // at the next pass (13.5 s) the report, due at 18.5 s, was not due yet, so it went out while
    // the next round waited.
    s.expect_timeline({
        {0, kStatus},
        {1000, kConnected},
        {1000, kVersioned},
        {11000, kStatus},
        {12500, kConnected},
        {13000, kNotConnected},
        {13500, kStatus},
        {18500, kNotConnected},
    });
    EXPECT_EQ(s.bridge().counts().disconnects, 1);
    EXPECT_EQ(s.bridge().counts().stops, 1);
    co_await s.finish();
  });
}

TEST_P(SupervisorTest, AnEditorThatClosesBeforeAnsweringEndsTheRoundWithoutAStop) {
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Supervised s(clock_, ex, signal_);
    co_await s.begin();
    co_await s.advance(1s);
    // It answers the status update's context request, then drops the link instead of answering
    // the fetch, as a closed pipe does: the fetch's request ends with CONNECTION_LOST.
    auto requests = std::make_shared<std::atomic<int>>(0);
    FakeSessionBridge* bridge = &s.bridge();
    s.bridge().connect([requests, bridge](const ipc::IPCMessage& m,
                                          const ipc::RequestType&) -> std::optional<ipc::ResponsePayload> {
      if (requests->fetch_add(1) == 0) return answer_to(m, true, "{}", std::nullopt);
      bridge->drop_link();
      return std::nullopt;
    });
    co_await s.advance_until([&] { return s.count(kStatus) == 2; }, "the next round");
    s.expect_timeline({
        {0, kStatus},
        {1000, kConnected},
        {1500, kNotConnected},
        {2000, kStatus},
    });
    EXPECT_EQ(requests->load(), 2);
    EXPECT_EQ(s.bridge().counts().disconnects, 1);
    EXPECT_EQ(s.bridge().counts().stops, 0);
    EXPECT_EQ(s.bridge().counts().starts, 2) << "the next round starts the listener again (the real one reuses it)";
    EXPECT_TRUE(crumbs_.errors().empty());
    co_await s.finish();
  });
}

TEST_P(SupervisorTest, AProjectWithoutAVersionIsShownWhileTheLinkStays) {
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Supervised s(clock_, ex, signal_);
    co_await s.begin();
    s.bridge().connect(versionless_editor(true));
    const std::string project = R"(ue-connection-changed {"connected":true,"version":null,"projectName":"Demo"})";
    co_await s.advance_until([&] { return s.count(project) == 1; }, "the project");
    s.expect_timeline({{0, kStatus}, {0, kConnected}, {500, project}});
    co_await s.finish();
  });
}

TEST_P(SupervisorTest, AFailingListenerLeavesABreadcrumbPairEveryTwoSecondsAndTellsThePagesOnce) {
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Supervised s(clock_, ex, signal_, [](FakeSessionBridge& b) {
      b.set_start_error(ipc::IPCError::ConnectionFailed{"Failed to create listener: Address already in use"});
    });
    co_await s.begin();
    const int fourth = co_await s.advance_until([&] { return s.bridge().counts().starts == 4; }, "four rounds");
    s.expect_time(fourth, 6000, "rounds at 0, 2, 4 and 6 s");
    co_await settle();
    const std::string told =
        R"(ipc-server-status {"started":false,"error":"连接失败: Failed to create listener: Address already in use"})";
    EXPECT_EQ(s.rig().app->event_count(), 1u);
    s.expect_timeline({{0, told}});
    const std::string start = "ipc: server_start_error: 连接失败: Failed to create listener: Address already in use";
    const std::string session = "ipc: session_error: 连接失败: Failed to create listener: Address already in use";
    EXPECT_EQ(crumbs_.errors(), (std::vector<std::string>{start, session, start, session, start, session, start, session}));
    co_await s.finish();
  });
}

TEST_P(SupervisorTest, AFailedAcceptIsRetriedAfterTwoSeconds) {
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Supervised s(clock_, ex, signal_);
    co_await s.begin();
    co_await s.wait_for([&] { return s.count(kStatus) == 1; }, "the listener");
    s.bridge().fail_accept(ipc::IPCError::ConnectionFailed{"Accept failed: Bad file descriptor"});
    const int again = co_await s.advance_until([&] { return s.bridge().counts().starts == 2; }, "the retry");
    s.expect_time(again, 2000, "the retry");
    co_await s.wait_for([&] { return s.count(kStatus) == 2; }, "the second listener");
    s.expect_timeline({{0, kStatus}, {2000, kStatus}});
    EXPECT_EQ(crumbs_.errors(), std::vector<std::string>{"ipc: session_error: 连接失败: Accept failed: Bad file descriptor"});
    co_await s.finish();
  });
}

// The fault this supervisor mends: an editor shown connected without a version must be shown
// gone after it leaves, under the same grace rule.
TEST_P(SupervisorTest, AVersionlessEditorThatLeavesQuicklyIsReportedAfterTheGrace) {
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Supervised s(clock_, ex, signal_);
    co_await s.begin();
    co_await s.advance(1s);
    s.bridge().connect(versionless_editor());
    co_await s.wait_for([&] { return s.count(kConnected) == 1; }, "the editor");
    co_await s.advance(4200ms);
    // 5.2 s; the checks run at 2.5, 3.5 ... s (after the 500 ms re-check), so the fifth miss is
    // at 9.5 s and the round ends at 10 s.
    s.bridge().drop_link();
    co_await s.advance_until([&] { return s.count(kNotConnected) == 1; }, "not connected");
    s.expect_timeline({
        {0, kStatus},
        {1000, kConnected},
        {10500, kStatus},
        {18000, kNotConnected},
    });
    const UEConnectionInfo info = co_await read_ue_info(s.rig().state.ue_info);
    EXPECT_EQ(info, UEConnectionInfo{});
    co_await s.finish();
  });
}

TEST_P(SupervisorTest, AVersionlessEditorThatLeavesAfterALongRoundIsReportedAtOnce) {
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Supervised s(clock_, ex, signal_);
    co_await s.begin();
    co_await s.advance(1s);
    s.bridge().connect(versionless_editor());
    co_await s.wait_for([&] { return s.count(kConnected) == 1; }, "the editor");
    co_await s.advance(59200ms);
    s.bridge().drop_link();  // 60.2 s: the fifth miss at 64.5 s, the round ends at 65 s
    co_await s.advance_until([&] { return s.count(kStatus) == 2; }, "the next round");
    s.expect_timeline({
        {0, kStatus},
        {1000, kConnected},
        {65000, kNotConnected},
        {65500, kStatus},
    });
    co_await s.finish();
  });
}

TEST_P(SupervisorTest, EachRoundRunsItsOwnEventLoopAndCancelsItAtTheEnd) {
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Supervised s(clock_, ex, signal_);
    co_await s.begin();
    s.bridge().connect(versioned_editor());
    co_await s.wait_for([&] { return s.rig().server().broadcast_tx.receiver_count() == 1; }, "the event loop");
    ev::SelectionChanged selection;
    selection.editor_mode = "Blueprint";
    s.rig().server().broadcast_tx.send(ipc::IPCMessage::new_event(selection).value());
    co_await s.wait_for(
        [&] {
          const auto contexts = s.rig().app->events_named(kUEContextChangedEvent);
          return !contexts.empty() && contexts.back().payload["editorMode"] == "Blueprint";
        },
        "the selection's context");
    s.bridge().drop_link();
    const int ended = co_await s.advance_until([&] { return s.rig().server().broadcast_tx.receiver_count() == 0; },
                                               "the loop to end");
    s.expect_time(ended, 5000, "cancelled at the fifth missed check");
    EXPECT_EQ(s.bridge().counts().resets, 1) << "not by the next round's reset";
    co_await s.finish();
  });
}

TEST_P(SupervisorTest, TheHealthCheckWaitsBehindAHolderOfTheServersMutex) {
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Supervised s(clock_, ex, signal_);
    co_await s.begin();
    s.bridge().connect(versioned_editor());
    co_await s.wait_for([&] { return s.count(kVersioned) == 1; }, "the version");
    co_await s.advance(2500ms);
    auto held = s.rig().state.server->try_lock();
    CO_ASSERT_TRUE(held.ok());
    s.bridge().drop_link();
    co_await s.advance(10s);  // a check stuck behind the holder counts nothing
    EXPECT_EQ(s.bridge().counts().stops, 0);
    held->unlock();  // 12.5 s: that check misses, then 13.5 ... 16.5 s; the stop ends at 17 s
    const int stopped = co_await s.advance_until([&] { return s.bridge().counts().stops == 1; }, "the stop");
    s.expect_time(stopped, 17000, "the stop");
    co_await s.finish();
  });
}

INSTANTIATE_TEST_SUITE_P(Threads, SupervisorTest, kThreadCounts);

// The marks' rules on their own, with times in seconds from an origin.
TEST(DisconnectGrace, Rules) {
  const SteadyClock::time_point o{};
  const auto t = [o](double s) { return o + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(s)); };
  struct Case {
    const char* name;
    std::optional<double> last_success, pending;  // marks before
    bool version, left_connected;
    double start, end;
    bool report;                                   // at once
    std::optional<double> last_after, pending_after;
  };
  const Case cases[] = {
      {"no marks, no version", {}, {}, false, false, 0, 5, false, {}, {}},
      {"version, 29.9 s: quick", {}, {}, true, false, 0, 29.9, false, 0, 29.9},
      {"version, 30 s: at once", {}, {}, true, false, 0, 30, true, {}, {}},
      {"version drops a pending report", 0, 10, true, false, 12, 20, false, 12, 20},
      {"quick again keeps the first pending time", 0, 10, false, false, 12, 20, false, 0, 10},
      {"no version, long after the counted round", 0, 10, false, false, 12, 40, true, {}, {}},
      {"left connected without version: counted", {}, {}, false, true, 3, 10, false, 3, 10},
      {"left connected without version, long", {}, {}, false, true, 3, 40, true, {}, {}},
      {"left connected keeps an earlier start", 0, {}, false, true, 12, 31, true, {}, {}},
  };
  for (const Case& c : cases) {
    DisconnectGrace g;
    if (c.last_success) g.last_success_start = t(*c.last_success);
    if (c.pending) g.pending_disconnect_since = t(*c.pending);
    const bool report = g.after_round(c.version, c.left_connected, t(c.start), t(c.end), t(c.end), 30s);
    EXPECT_EQ(report, c.report) << c.name;
    EXPECT_EQ(g.last_success_start, c.last_after ? std::optional(t(*c.last_after)) : std::nullopt) << c.name;
    EXPECT_EQ(g.pending_disconnect_since, c.pending_after ? std::optional(t(*c.pending_after)) : std::nullopt) << c.name;
  }
  DisconnectGrace g;
  g.last_success_start = t(0);
  g.pending_disconnect_since = t(10);
  EXPECT_FALSE(g.take_due(t(17.999), 8s)) << "7 whole seconds";
  EXPECT_TRUE(g.take_due(t(18), 8s));
  EXPECT_FALSE(g.last_success_start || g.pending_disconnect_since);
}

}  // namespace
}  // namespace drovelith::app
