// The editor event loop in process: messages published on the bridge's broadcast as the
// connection reader publishes them, answers read off the outgoing queue by an in-process editor
// that also answers the loop's own context requests.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/session/event_loop.hpp"
#include "app/session/connection_status.hpp"
#include "tests/support/session_test_support.hpp"

namespace drovelith::app {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace ev = ipc::events;
namespace rq = ipc::requests;

// Gives lists but no count members, so the two builders yield different contexts: the full form
// finds 2 actors, "Cube" and a node, the short form 0 and nulls. An expected text therefore also
// tells which builder ran.
const std::string kContextReply =
    R"({"status":"ok","data":{"editorMode":"Blueprint","selectedActors":["Cube","Light"],"selectedBlueprintNodes":[{"name":"N","class":"C","id":"1"}]}})";
// The full-form context of kContextReply.
const std::string kFullContext =
    R"({"editorMode":"Blueprint","activeWindow":"unknown","selectedActorCount":2,"primaryActor":"Cube","selectedAssetCount":0,"primaryAsset":null,"activeBlueprintPath":null,"activeBlueprintName":null,"activeGraphName":null,"selectedNodeCount":1,"primaryNode":{"name":"N","class":"C","id":"1"}})";
// The short-form context of kContextReply.
const std::string kShortContext =
    R"({"editorMode":"Blueprint","activeWindow":"unknown","selectedActorCount":0,"primaryActor":null,"selectedAssetCount":0,"primaryAsset":null,"activeBlueprintPath":null,"activeBlueprintName":null,"activeGraphName":null,"selectedNodeCount":0,"primaryNode":null})";

ipc::IPCMessage event_message(ipc::EventType e) { return ipc::IPCMessage::new_event(std::move(e)).value(); }
// Each message carries an id, which the tests keep to match the answer's request_id.
ipc::IPCMessage request_message(ipc::RequestType r) { return ipc::IPCMessage::new_request(std::move(r)).value(); }
// Skips the encoders, so a test can publish payloads that no valid event or request would produce.
ipc::IPCMessage raw_message(ipc::MessageType type, std::vector<std::uint8_t> payload) {
  return ipc::IPCMessage{"raw-id", type, std::move(payload), 0};
}

// The editor's side: answers GetCurrentContext requests with kContextReply and keeps every
// answer the loop sends, with the number of page events recorded when it arrived.
struct EditorEnd {
  struct Answer {
    ipc::ResponsePayload payload;
    // Read when the answer arrives, which makes the order of page events and answers testable
    // afterwards.
    std::size_t events_before;
  };
  // Taken by both callbacks and by answer_count(), because with several runtime threads the editor
  // can run while the test polls.
  std::mutex mu;
  std::vector<Answer> answers;
  // Counts the context requests the loop sends on its own account, not the ones a test publishes
  // on the broadcast.
  std::size_t context_requests = 0;

  TestEditor::Reply reply() {
    return [this](const ipc::IPCMessage& m, const ipc::RequestType& r) -> std::optional<ipc::ResponsePayload> {
      // Other request kinds get no reply and are not counted.
      if (!r.get_if<ipc::RequestType::GetCurrentContext>()) return std::nullopt;
      std::lock_guard lk(mu);
      ++context_requests;
      return answer_to(m, true, kContextReply, std::nullopt);
    };
  }
  // Holds the handle weakly: the handle holds the server, whose queue must close for the
  // editor to end.
  TestEditor::Observe observe(const std::shared_ptr<RecordingAppHandle>& app) {
    std::weak_ptr<RecordingAppHandle> weak = app;
    return [this, weak](const ipc::IPCMessage& m) {
      auto app = weak.lock();
      // The observer is shown the loop's context requests as well as its answers; anything but a
      // Response is dropped here, as is everything after the handle has gone.
      if (!app || m.message_type != ipc::MessageType::Response) return;
      std::lock_guard lk(mu);
      answers.push_back({ipc::ResponsePayload::from_binary(m.payload).value(), app->event_count()});
    };
  }
  // Locks, so it can be polled while the observer is still adding answers.
  std::size_t answer_count() {
    std::lock_guard lk(mu);
    return answers.size();
  }
};

class EventLoopTest : public ::testing::TestWithParam<int> {
 protected:
  ManualSteadyClock clock_;
};

// Starts the loop on `rig` and waits until it has subscribed.
asio::awaitable<std::shared_ptr<Outcome<bool>>> start_loop(asio::any_io_executor ex, Rig& rig) {
  auto loop = start(ex, run_event_loop(rig.app, rig.state.server));
  // The subscription must exist before a test publishes anything; a message sent earlier would not
  // reach the loop and the test would wait in vain.
  co_await until([&] { return rig.server().broadcast_tx.receiver_count() == 1; }, "the loop to subscribe");
  co_return loop;
}

// Closes the round's broadcast, as the next round's reset does, and waits for the loop to end.
asio::awaitable<void> end_loop(Rig& rig, std::shared_ptr<Outcome<bool>> loop) {
  // Assigning a new broadcast drops the old one, which the loop is subscribed to, and that is its
  // signal to finish.
  rig.server().broadcast_tx = ipc::IncomingBroadcast::create(ipc::kBroadcastCapacity, rig.server().clock());
  // Waiting here keeps the loop from running on while the test tears down its rig.
  co_await until_done(loop);
}

struct EventCase {
  const char* name;
  ipc::EventType event;
  // The full list of event lines the row must cause, in order; empty means the page hears nothing.
  std::vector<std::string> page_events;
  // How many GetCurrentContext requests the loop must send to the editor for this event.
  std::size_t context_requests;
};

// Leaves the window and the node count at their defaults while setting a node. The expected
// context has "LevelEditor" and a count of 0 beside a non-null primaryNode: the loop copies the
// members and does not reconcile them.
ev::SelectionChanged full_selection() {
  ev::SelectionChanged s;
  s.editor_mode = "Blueprint";
  s.selected_actor_count = 1;
  s.primary_actor = "";
  s.primary_node = ipc::BlueprintNode{"7", "Node", "Class"};
  return s;
}

// A local static built on the first call, so the parameter range, the test names and the test
// bodies share one table and refer to its rows by index.
const std::vector<EventCase>& event_cases() {
  // The status text is matched exactly: "connected" acts, "Connected" and "disconnected" do
  // nothing. A connected status ends in the short-form context, a ContextChanged in the full form.
  // The ContextChanged row names /Game/BP, yet activeBlueprintPath stays null, because the page
  // event is built from the editor's reply and not from the event's own members.
  static const std::vector<EventCase> cases = {
      {"selection_defaults", ev::SelectionChanged{},
       {"ue-context-changed " + context_from_selection(ev::SelectionChanged{}).to_json().dump()}, 0},
      {"selection_carried_over", full_selection(),
       {R"(ue-context-changed {"editorMode":"Blueprint","activeWindow":"LevelEditor","selectedActorCount":1,"primaryActor":"","selectedAssetCount":0,"primaryAsset":null,"activeBlueprintPath":null,"activeBlueprintName":null,"activeGraphName":null,"selectedNodeCount":0,"primaryNode":{"name":"Node","class":"Class","id":"7"}})"},
       0},
      {"connection_status_connected", ev::ConnectionStatus{"connected", "5.4.4", "Demo"},
       {R"(ue-connection-changed {"connected":true,"version":"5.4.4","projectName":"Demo"})",
        "ue-context-changed " + kShortContext},
       1},
      {"connection_status_other_case", ev::ConnectionStatus{"Connected", "5.4.4", "Demo"}, {}, 0},
      {"connection_status_disconnected", ev::ConnectionStatus{"disconnected", std::nullopt, std::nullopt}, {}, 0},
      {"context_changed_asks_the_editor", ev::ContextChanged{"/Game/BP", "BP", "Blueprint", std::nullopt},
       {"ue-context-changed " + kFullContext}, 1},
      {"blueprint_compiled", ev::BlueprintCompiled{"/Game/BP", false, {"e"}}, {}, 0},
      {"python_execution_completed", ev::PythonExecutionCompleted{"x", true, "ok", std::nullopt}, {}, 0},
      {"skills_path_updated", ev::SkillsPathUpdated{"/s"}, {}, 0},
      {"config_updated", ev::ConfigUpdated{"llm"}, {}, 0},
      {"heartbeat", ev::Heartbeat{1}, {}, 0},
      {"heartbeat_ack", ev::HeartbeatAck{1}, {}, 0},
      {"version_check", ev::VersionCheck{"0.0.1"}, {}, 0},
      {"version_check_result", ev::VersionCheckResult{true, std::nullopt, std::nullopt}, {}, 0},
  };
  return cases;
}

// The second parameter is an index into event_cases(), not the row itself.
class EventTable : public ::testing::TestWithParam<std::tuple<int, std::size_t>> {
 protected:
  ManualSteadyClock clock_;
};

TEST_P(EventTable, EditorEventsBecomePageEvents) {
  const auto& [threads, index] = GetParam();
  const EventCase& c = event_cases().at(index);
  run_scenario(threads, [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(clock_);
    EditorEnd editor;
    rig.connect_editor(ex, editor.reply(), editor.observe(rig.app));
    // Differs both from a default record and from the 5.4.4 and Demo in the table, so an unwanted
    // write to it would show.
    const UEConnectionInfo before{true, "5.3", "Before"};
    rig.set_ue_info(before);
    auto loop = co_await start_loop(ex, rig);
    rig.server().broadcast_tx.send(event_message(c.event));
    // A selection afterwards marks the moment the loop is done with the event.
    rig.server().broadcast_tx.send(event_message(ev::SelectionChanged{}));
    // The row's own events plus one for the closing selection. For connection_status_connected
    // that is 2 + 1 = 3.
    const std::size_t expected = c.page_events.size() + 1;
    co_await until([&] { return rig.app->event_count() == expected; }, "the page events");
    std::vector<std::string> lines = event_lines(*rig.app);
    // Removes the closing selection's event. It is the last one because the loop finishes one
    // message before it takes the next.
    lines.pop_back();
    EXPECT_EQ(lines, c.page_events);
    EXPECT_EQ(editor.context_requests, c.context_requests);
    EXPECT_EQ(editor.answer_count(), 0u) << "events are not answered";
    // Rows without page events must also leave the stored record alone, even the disconnected
    // status.
    if (c.page_events.empty()) {
      EXPECT_EQ(rig.ue_info(), before);
    }
    co_await end_loop(rig, loop);
  });
}

// Range excludes its end, so the indexes run from 0 to the last row and a new row is picked up
// without a change here.
INSTANTIATE_TEST_SUITE_P(Cases, EventTable,
                         ::testing::Combine(kThreadCounts, ::testing::Range<std::size_t>(0, event_cases().size())),
                         [](const auto& info) {
                           return std::string(event_cases().at(std::get<1>(info.param)).name) + "_" +
                                  std::to_string(std::get<0>(info.param));
                         });

// The answer is the same fixed success for all the kinds listed: the loop acknowledges the request
// and does not carry it out. The quick menu entry alone reaches the page.
TEST_P(EventLoopTest, EveryDecodedRequestIsAnsweredOkAndOnlyTheQuickMenuHasEffects) {
  run_scenario(GetParam(), [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(clock_);
    EditorEnd editor;
    rig.connect_editor(ex, editor.reply(), editor.observe(rig.app));
    auto loop = co_await start_loop(ex, rig);
    const std::vector<ipc::RequestType> requests = {
        rq::ExecutePythonModule{"m", "main", "[]"},
        rq::GetCurrentContext{},
        rq::SelectBlueprintNodes{"[]"},
        rq::SearchNodeTemplates{"q", 5},
        rq::SearchBlueprintNodes{"q", 5},
        rq::SearchUESkills{"q", 5},
        rq::LoadSkillRules{{"a"}},
        rq::ExecuteBlueprintOperations{"/Game/BP", "G", "[]"},
        rq::ExecutePythonCode{"print(1)", 30, "info"},
        rq::ExecuteCommand{"cmd", std::nullopt},
        rq::QuickMenuAction{"Explain", "p1", "learn", false, std::nullopt},
    };
    std::vector<std::string> ids;
    for (const auto& r : requests) {
      ipc::IPCMessage m = request_message(r);
      // The id has to be saved before the message is moved into the broadcast.
      ids.push_back(m.id);
      rig.server().broadcast_tx.send(std::move(m));
    }
    co_await until([&] { return editor.answer_count() == requests.size(); }, "every answer");
    // Comparing by position also proves that the answers leave in the order the requests came in.
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const ipc::ResponsePayload& a = editor.answers[i].payload;
      EXPECT_EQ(a.request_id, ids[i]) << i;
      EXPECT_TRUE(a.success);
      EXPECT_EQ(a.data, std::optional(std::vector<std::uint8_t>(kRequestAnswerData.begin(), kRequestAnswerData.end())));
      // Pins the length as a number, independent of the constant used on the line above.
      EXPECT_EQ(a.data->size(), 15u);
      EXPECT_FALSE(a.error.has_value());
      EXPECT_TRUE(a.reply_flag);
    }
    // Written as i + 1 < count because the count is unsigned: count - 1 would wrap around if
    // nothing had been seen. Neighbouring messages are compared, not all pairs.
    for (std::size_t i = 0; i + 1 < rig.editor->seen_count(); ++i) {
      EXPECT_NE(rig.editor->seen(i).id, rig.editor->seen(i + 1).id) << "each answer has an id of its own";
    }
    // The GetCurrentContext in the list came from the editor. It must not set off a request back
    // to the editor, as a ContextChanged event does.
    EXPECT_EQ(editor.context_requests, 0u) << "the editor's own GetCurrentContext is only answered";
    // There is no show-sidebar line because this action's flag is false. A missing source context
    // is written as null.
    EXPECT_EQ(event_lines(*rig.app),
              std::vector<std::string>{
                  R"(quick-menu-prompt "{\"prompt\":\"Explain\",\"promptId\":\"p1\",\"category\":\"learn\",\"sourceContext\":null}")"});
    co_await end_loop(rig, loop);
  });
}

TEST_P(EventLoopTest, QuickMenuEventsComeBeforeTheAnswer) {
  run_scenario(GetParam(), [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(clock_);
    EditorEnd editor;
    rig.connect_editor(ex, editor.reply(), editor.observe(rig.app));
    auto loop = co_await start_loop(ex, rig);
    // One at a time, so that each answer is seen before the next request's events can happen.
    const std::vector<ipc::RequestType> actions = {
        rq::QuickMenuAction{"Explain this", "p1", "learn", true,
                            ipc::SourceContext{"/Game/BP", "EventGraph", std::vector<std::string>{"n1", "n2"}}},
        rq::QuickMenuAction{"Fix", "p2", "fix", false, ipc::SourceContext{"/Game/A", std::nullopt, std::nullopt}},
        rq::QuickMenuAction{"Go", "p3", "run", false, ipc::SourceContext{"/Game/B", std::nullopt, std::vector<std::string>{}}},
    };
    // Waits for answer i + 1 before sending the next action; otherwise the recorded event counts
    // could include events of a later action.
    for (std::size_t i = 0; i < actions.size(); ++i) {
      rig.server().broadcast_tx.send(request_message(actions[i]));
      co_await until([&] { return editor.answer_count() == i + 1; }, "the answer");
    }
    co_await until([&] { return editor.answer_count() == 3; }, "three answers");
    // The sidebar event appears for the first action alone, whose flag is true, and comes before
    // its prompt. Absent node ids become null while an empty list stays [], so the page can tell
    // the two apart.
    EXPECT_EQ(event_lines(*rig.app),
              (std::vector<std::string>{
                  "show-sidebar null",
                  R"(quick-menu-prompt "{\"prompt\":\"Explain this\",\"promptId\":\"p1\",\"category\":\"learn\",\"sourceContext\":{\"assetPath\":\"/Game/BP\",\"graphName\":\"EventGraph\",\"nodeIds\":[\"n1\",\"n2\"]}}")",
                  R"(quick-menu-prompt "{\"prompt\":\"Fix\",\"promptId\":\"p2\",\"category\":\"fix\",\"sourceContext\":{\"assetPath\":\"/Game/A\",\"graphName\":null,\"nodeIds\":null}}")",
                  R"(quick-menu-prompt "{\"prompt\":\"Go\",\"promptId\":\"p3\",\"category\":\"run\",\"sourceContext\":{\"assetPath\":\"/Game/B\",\"graphName\":null,\"nodeIds\":[]}}")",
              }));
    // The running totals are 2, 3 and 4: the first action causes two events, the other two one
    // each.
    EXPECT_EQ(editor.answers[0].events_before, 2u) << "show-sidebar and the prompt went out before the answer";
    EXPECT_EQ(editor.answers[1].events_before, 3u);
    EXPECT_EQ(editor.answers[2].events_before, 4u);
    // The prompt's payload is one JSON string that holds the object as text.
    const json::Value payload = rig.app->events_named(kQuickMenuPromptEvent).at(0).payload;
    // The page receives text that it has to parse once more; sending the object itself would
    // change what the page gets.
    EXPECT_TRUE(payload.is_string());
    co_await end_loop(rig, loop);
  });
}

// Each bad message is skipped in silence and must not end the loop, which the good request at the
// end proves.
TEST_P(EventLoopTest, UndecodableMessagesAndResponsesAreSkippedWithoutAnAnswer) {
  run_scenario(GetParam(), [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(clock_);
    EditorEnd editor;
    rig.connect_editor(ex, editor.reply(), editor.observe(rig.app));
    auto loop = co_await start_loop(ex, rig);
    // Kept in a variable because its id is compared with the one answer that arrives.
    const ipc::IPCMessage good = request_message(rq::GetCurrentContext{});
    // The kind index as four little-endian bytes; 11 does not name a request kind the decoder
    // accepts.
    std::vector<std::uint8_t> index11 = {11, 0, 0, 0};
    // Three bytes, one short of a whole kind index.
    rig.server().broadcast_tx.send(raw_message(ipc::MessageType::Request, {1, 0, 0}));
    rig.server().broadcast_tx.send(raw_message(ipc::MessageType::Request, index11));
    rig.server().broadcast_tx.send(raw_message(ipc::MessageType::Request, {0, 0, 0, 0, 9, 9}));  // field too short
    rig.server().broadcast_tx.send(raw_message(ipc::MessageType::Event, {99, 0, 0, 0}));
    // Well formed, but a response is not something the loop answers or reports to the page.
    rig.server().broadcast_tx.send(ipc::IPCMessage::new_response(ipc::ResponsePayload::succeeded("x", {'{', '}'})).value());
    // Sent last as a marker: messages are handled in order, so once its answer is there the ones
    // before it have been dealt with.
    rig.server().broadcast_tx.send(good);
    co_await until([&] { return editor.answer_count() == 1; }, "the answer to the good request");
    // Leaves time for a surplus answer to turn up before the count is checked again.
    co_await settle();
    EXPECT_EQ(editor.answer_count(), 1u);
    EXPECT_EQ(editor.answers[0].payload.request_id, good.id);
    // The bad messages cause no page events, and neither does the good request, which is merely
    // answered.
    EXPECT_EQ(rig.app->event_count(), 0u);
    co_await end_loop(rig, loop);
  });
}

TEST_P(EventLoopTest, NoAnswerWithoutAConnectionAndTheLoopGoesOn) {
  run_scenario(GetParam(), [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(clock_);
    EditorEnd editor;
    rig.connect_editor(ex, editor.reply(), editor.observe(rig.app));
    auto loop = co_await start_loop(ex, rig);
    // Cleared after the loop has started. The editor end is still attached, so an answer sent in
    // spite of the flag would be counted.
    rig.server().connected->store(false);
    rig.server().broadcast_tx.send(request_message(rq::QuickMenuAction{"P", "p", "c", false, std::nullopt}));
    rig.server().broadcast_tx.send(event_message(ev::SelectionChanged{}));
    // The prompt reaches the page although its request cannot be answered, and the selection after
    // it shows that the loop has moved on.
    co_await until([&] { return rig.app->event_count() == 2; }, "both page events");
    co_await settle();
    EXPECT_EQ(editor.answer_count(), 0u);
    EXPECT_FALSE(finished(loop));
    co_await end_loop(rig, loop);
  });
}

TEST_P(EventLoopTest, ALaggingLoopLosesTheOldestMessagesAndCarriesOn) {
  run_scenario(GetParam(), [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(clock_);
    EditorEnd editor;
    rig.connect_editor(ex, editor.reply(), editor.observe(rig.app));
    auto loop = co_await start_loop(ex, rig);
    // The loop waits for the server's mutex on a ContextChanged while 200 selections arrive. The
    // lock is awaited: on a loaded machine the connection's own first exchange may still hold it.
    auto held = co_await rig.state.server->async_lock();
    // The steps below rely on holding the lock, so the scenario stops here if it was not obtained.
    CO_ASSERT_TRUE(held.ok());
    rig.server().broadcast_tx.send(event_message(ev::ContextChanged{"a", "b", "c", std::nullopt}));
    // The waiting loop has already taken the ContextChanged off the broadcast. Sending the
    // selections sooner could make that event the oldest one queued, and it would be lost with the
    // others.
    co_await until([&] { return rig.state.server->waiter_count() == 1; }, "the loop to wait for the mutex");
    for (int i = 0; i < 200; ++i) {
      ev::SelectionChanged s;
      // Numbers the selections 0 to 199, so the surviving ones can be identified by their count.
      s.selected_actor_count = static_cast<std::uint32_t>(i);
      rig.server().broadcast_tx.send(event_message(s));
    }
    // Lets the loop ask for the context and then read on from a broadcast that has overflowed
    // meanwhile.
    held->unlock();
    // One event for the ContextChanged and one for each selection the broadcast could keep. The
    // test depends on a capacity below 200.
    co_await until([&] { return rig.app->event_count() == 1 + ipc::kBroadcastCapacity; }, "the kept selections");
    // Any further event would show up during this pause and fail the size check below.
    co_await settle();
    const auto events = rig.app->events();
    EXPECT_EQ(events.size(), 1 + ipc::kBroadcastCapacity);
    EXPECT_EQ(events.front().payload.dump(), kFullContext);
    // With 200 numbered from 0, the kept ones start at 200 minus the capacity; a capacity of 64,
    // for example, would leave 136 to 199.
    EXPECT_EQ(events.at(1).payload["selectedActorCount"], 200 - ipc::kBroadcastCapacity) << "the oldest kept";
    EXPECT_EQ(events.back().payload["selectedActorCount"], 199);
    co_await end_loop(rig, loop);
  });
}

// Here the server's mutex is held during the wait, unlike in the status update after a connect, so
// a silent editor blocks other users of the server until the limit.
TEST_P(EventLoopTest, TheContextRequestHoldsTheServersMutexAndASilentEditorEmitsNothing) {
  run_scenario(GetParam(), [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(clock_);
    rig.connect_editor(ex, never_answer());
    auto loop = co_await start_loop(ex, rig);
    rig.server().broadcast_tx.send(event_message(ev::ContextChanged{"a", "b", "c", std::nullopt}));
    // The pending alarm shows that the request's time limit is set; moving the clock before that
    // would not count towards it.
    co_await until([&] { return clock_.pending_alarms() == 1; }, "the context request");
    EXPECT_FALSE(rig.state.server->try_lock().ok());
    co_await advance_when_idle(clock_, ex, 5s);
    // The release of the mutex is the visible sign of the timeout, as the loop emits nothing for
    // it.
    co_await until([&] { return !rig.state.server->is_locked(); }, "the request to time out");
    rig.server().broadcast_tx.send(event_message(ev::SelectionChanged{}));
    co_await until([&] { return rig.app->event_count() == 1; }, "the next event");
    // "Edit" is the mode of a default selection. Being the first event recorded, it shows that the
    // timed-out request emitted none and that the loop went on.
    EXPECT_EQ(rig.app->events().at(0).payload["editorMode"], "Edit");
    co_await end_loop(rig, loop);
  });
}

INSTANTIATE_TEST_SUITE_P(Threads, EventLoopTest, kThreadCounts);

}  // namespace
}  // namespace drovelith::app
