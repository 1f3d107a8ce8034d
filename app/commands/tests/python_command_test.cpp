// execute_ue_command: the command line, the request it sends, every reply form and
// the wait for the completion event, against an in-process editor with a manual clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/commands/python.hpp"
#include "tests/support/session_test_support.hpp"

namespace drovelith::app {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace ev = ipc::events;

// Folds a result into one string so that success and failure can share one expected text. A
// successful value that is JSON but not a string gets a marker, so a command that began to return
// an object would not match.
std::string text_of(const CommandResult& r) {
  if (!r.ok()) return "error: " + r.error();
  return r.value().is_string() ? r.value().get<std::string>() : "(not a text) " + r.value().dump();
}

TEST(PyCommand, SplitsAtWhiteSpaceAndStripsTheSuffix) {
  struct Case {
    std::string command;
    std::string outcome;  // module|args, or the error
  };
  // Quotes do not group words: "a b" becomes two arguments that keep their quote characters. The
  // suffix is removed repeatedly, so tool.py.py gives tool and .py alone gives an empty module,
  // while tool.pyc is left as it is. The command word is compared whole and with case, so python
  // and PY are refused.
  const Case cases[] = {
      {"py tool.py a b", R"(tool|["a","b"])"},
      {"py tool", "tool|[]"},
      {"py tool.py.py", "tool|[]"},
      {"py .py", "|[]"},
      {"py tool.pyc x", R"(tool.pyc|["x"])"},
      {"  py\ttool \t  a\n\nb  ", R"(tool|["a","b"])"},
      {"py\u3000tool\u00A0a\u2003b\u0085c", R"(tool|["a","b","c"])"},
      {R"(py t "a b" é)", R"(t|["\"a","b\"","é"])"},
      {"py", "Missing Python script name"},
      {"py  \t", "Missing Python script name"},
      {"", "Empty command"},
      {" \t\r\n\u3000", "Empty command"},
      {"python x", "Unsupported command type: python. Only 'py' commands are supported."},
      {"PY x", "Unsupported command type: PY. Only 'py' commands are supported."},
  };
  for (const Case& c : cases) {
    auto r = parse_py_command(c.command);
    EXPECT_EQ(r.ok() ? r->module + "|" + r->args_json : r.error(), c.outcome) << c.command;
  }
  // U+200B lacks the Unicode White_Space property, unlike U+3000, U+00A0, U+2003 and U+0085 in the
  // cases above, which do separate words.
  EXPECT_EQ(split_command_words("a\u200Bb"), std::vector<std::string>{"a\u200Bb"}) << "zero width space is no white space";
}

// The parameter is the number of threads that run_scenario uses. The clock is a member so that it
// outlives the Rig built on it inside each scenario.
class PythonCommandTest : public ::testing::TestWithParam<int> {
 protected:
  ManualSteadyClock clock_;
};

// An editor that answers ExecutePythonModule with `data` and, when given, then publishes
// `events` on the broadcast as the connection reader would (after the answer has been queued
// for its waiter, before the command reads its events).
struct PythonEditor {
  // The text of the reply as the editor sends it. Without a value the reply has no data at all,
  // which is a different case from text that is not valid JSON.
  std::optional<std::string> data;
  bool success = true;
  std::optional<std::string> error;
  std::vector<ipc::EventType> events;
};

// The handler keeps its own copy of the script but only a pointer to the server, so the server
// must outlive the editor's connection. It gives the same answer to each request, which lets one
// test run two commands in a row.
TestEditor::Reply python_editor(ipc::IPCServer* server, PythonEditor e) {
  return [server, e](const ipc::IPCMessage& m, const ipc::RequestType&) -> std::optional<ipc::ResponsePayload> {
    // The events are sent before this handler returns its answer. The command can receive them
    // only if it subscribed before it sent the request; subscribing after the reply would miss a
    // script that finishes at once.
    for (const auto& event : e.events) server->broadcast_tx.send(ipc::IPCMessage::new_event(event).value());
    return answer_to(m, e.success, e.data, e.error);
  };
}

// The command text is taken by value and so lives in the coroutine, but the rig is a reference: a
// test that starts this in the background must wait for it before the rig goes out of scope.
asio::awaitable<CommandResult> run_command(Rig& rig, std::string command,
                                           std::optional<std::uint32_t> timeout_secs = std::nullopt) {
  co_return co_await execute_ue_command(std::move(command), timeout_secs, rig.state.server, rig.state.ue_info);
}

TEST_P(PythonCommandTest, SendsTheModuleMainAndTheArgumentList) {
  run_scenario(GetParam(), [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(clock_);
    rig.set_ue_info(UEConnectionInfo{true, std::nullopt, std::nullopt});
    PythonEditor e;
    // The status "success" means the script is already done, so the command returns this text at
    // once and waits for no event.
    e.data = R"({"status": "success", "result": 1})";
    rig.connect_editor(ex, python_editor(&rig.server(), e));
    auto r = co_await run_command(rig, "py tool.py a  b");
    // The reply text comes back unchanged, its spacing included.
    EXPECT_EQ(text_of(r), R"({"status": "success", "result": 1})");
    // The ASSERT macros of the test library leave with a plain return, which a coroutine does not
    // allow, hence the CO_ variants. Stopping here matters, because the next line reads the first
    // request.
    CO_ASSERT_TRUE(rig.editor->seen_count() == 1);
    auto sent = ipc::RequestType::from_binary(rig.editor->seen(0).payload);
    CO_ASSERT_TRUE(sent.ok());
    const auto* call = sent->get_if<ipc::RequestType::ExecutePythonModule>();
    CO_ASSERT_TRUE(call != nullptr);
    EXPECT_EQ(call->module, "tool");
    EXPECT_EQ(call->function, "main");
    EXPECT_EQ(call->args, R"(["a","b"])");
    EXPECT_EQ(rig.server().broadcast_tx.receiver_count(), 0u) << "the subscription is dropped";
  });
}

// The editor is attached to the bridge, but set_ue_info is not called. The refusal therefore comes
// from the connection record and not from the bridge.
TEST_P(PythonCommandTest, RefusesBeforeSendingWhileTheEditorIsNotConnected) {
  run_scenario(GetParam(), [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(clock_);
    rig.connect_editor(ex, never_answer());
    auto r = co_await run_command(rig, "py tool");
    EXPECT_EQ(text_of(r), "error: UE 未连接。请先启动 Unreal Editor 并确保 Drovelith 插件已加载。");
    auto bad = co_await run_command(rig, "python tool");
    EXPECT_EQ(text_of(bad), "error: UE 未连接。请先启动 Unreal Editor 并确保 Drovelith 插件已加载。")
        << "the connection check comes before the command line";
    // Gives a request sent by mistake the time to reach the editor; without this the count could
    // be 0 only because it was read too early.
    co_await settle();
    EXPECT_EQ(rig.editor->seen_count(), 0u);
  });
}

TEST_P(PythonCommandTest, BridgeFailuresShowTheirDebugForm) {
  run_scenario(GetParam(), [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    {
      // The record says connected, but the bridge has no client.
      Rig rig(clock_);
      rig.set_ue_info(UEConnectionInfo{true, std::nullopt, std::nullopt});
      auto r = co_await run_command(rig, "py tool");
      EXPECT_EQ(text_of(r), "error: IPC request failed: NotConnected");
    }
    // The second half has an editor that receives the request and never replies, so the failure
    // comes from the request's own time limit.
    Rig rig(clock_);
    rig.set_ue_info(UEConnectionInfo{true, std::nullopt, std::nullopt});
    rig.connect_editor(ex, never_answer());
    auto op = start(ex, run_command(rig, "py tool"));
    // The clock may move only after the request's alarm is set. Advancing it earlier would leave
    // the alarm a full five seconds ahead, and the command would never finish.
    co_await until([&] { return clock_.pending_alarms() == 1 && rig.editor->seen_count() == 1; }, "the request");
    EXPECT_FALSE(rig.state.server->try_lock().ok()) << "the request holds the server's mutex";
    // Five seconds is the limit for the reply to the request. It is separate from the time allowed
    // for the completion event, which starts to matter only after a "started" reply.
    co_await advance_when_idle(clock_, ex, 5s);
    co_await until_done(op);
    EXPECT_EQ(text_of(*op->value), "error: IPC request failed: ReceiveTimeout");
  });
}

// The name becomes part of the test's name, where only letters, digits and underscores are
// allowed, and it must be unique within the table.
struct ReplyCase {
  const char* name;
  PythonEditor editor;
  std::string outcome;
};

// The table is built on the first call, so the instantiation below can ask for its size without
// depending on the order in which globals are set up.
const std::vector<ReplyCase>& reply_cases() {
  const auto completed = [](std::string id, bool success, std::optional<std::string> output,
                            std::optional<std::string> error) {
    return ipc::EventType(ev::PythonExecutionCompleted{std::move(id), success, std::move(output), std::move(error)});
  };
  // Among the rows, an empty execution_id is a valid id and is matched like any other, while a
  // missing or numeric one is an error. In others_are_skipped the ids e10 and e show that the
  // whole id is compared and not a prefix, and the second event for e1 shows that the first match
  // ends the wait.
  static const std::vector<ReplyCase> cases = {
      {"failed_with_text", {std::nullopt, false, "Script not found: tool", {}}, "error: Script not found: tool"},
      {"failed_without_text", {std::nullopt, false, std::nullopt, {}}, "error: Unknown error"},
      {"no_data", {std::nullopt, true, std::nullopt, {}}, "error: Empty response data"},
      {"not_json", {"{status", true, std::nullopt, {}}, "error: Failed to parse response JSON: " + json::parse("{status").error().text()},
      {"array", {"[\"success\"]", true, std::nullopt, {}}, "error: Missing status field in response"},
      {"no_status", {"{}", true, std::nullopt, {}}, "error: Missing status field in response"},
      {"status_not_text", {R"({"status":1})", true, std::nullopt, {}}, "error: Missing status field in response"},
      {"unexpected_status", {R"({"status":"queued"})", true, std::nullopt, {}}, "error: Unexpected status: queued"},
      {"started_without_id", {R"({"status":"started"})", true, std::nullopt, {}}, "error: Missing execution_id in response"},
      {"started_with_number_id", {R"({"status":"started","execution_id":7})", true, std::nullopt, {}},
       "error: Missing execution_id in response"},
      {"completed_without_output",
       {R"({"status":"started","execution_id":"e1"})", true, std::nullopt, {completed("e1", true, std::nullopt, std::nullopt)}},
       R"({"success":true,"output":"No output"})"},
      {"completed_with_output",
       {R"({"status":"started","execution_id":"e1"})", true, std::nullopt, {completed("e1", true, "ok\n", std::nullopt)}},
       R"({"success":true,"output":"ok\n"})"},
      {"completed_with_error",
       {R"({"status":"started","execution_id":"e1"})", true, std::nullopt, {completed("e1", false, "x", "Traceback: boom")}},
       "error: Traceback: boom"},
      {"completed_failed_without_error",
       {R"({"status":"started","execution_id":"e1"})", true, std::nullopt, {completed("e1", false, std::nullopt, std::nullopt)}},
       "error: Unknown error"},
      {"empty_execution_id",
       {R"({"status":"started","execution_id":""})", true, std::nullopt, {completed("", true, "done", std::nullopt)}},
       R"({"success":true,"output":"done"})"},
      {"others_are_skipped",
       {R"({"status":"started","execution_id":"e1"})",
        true,
        std::nullopt,
        {completed("e10", false, std::nullopt, "other"), completed("e", false, std::nullopt, "other"),
         ipc::EventType(ev::SelectionChanged{}), ipc::EventType(ev::HeartbeatAck{1}), completed("e1", true, "mine", std::nullopt),
         completed("e1", false, std::nullopt, "second")}},
       R"({"success":true,"output":"mine"})"},
  };
  return cases;
}

class PythonReplies : public ::testing::TestWithParam<std::tuple<int, std::size_t>> {
 protected:
  ManualSteadyClock clock_;
};

// Runs one row of the table with one thread count. The last check holds for each row, so the
// subscription has to be released on the error paths as well as after a result.
TEST_P(PythonReplies, ResolveOrRejectAsTheReplySays) {
  const auto& [threads, index] = GetParam();
  const ReplyCase& c = reply_cases().at(index);
  run_scenario(threads, [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(clock_);
    rig.set_ue_info(UEConnectionInfo{true, std::nullopt, std::nullopt});
    rig.connect_editor(ex, python_editor(&rig.server(), c.editor));
    auto r = co_await run_command(rig, "py tool");
    EXPECT_EQ(text_of(r), c.outcome);
    EXPECT_EQ(rig.server().broadcast_tx.receiver_count(), 0u);
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, PythonReplies,
                         ::testing::Combine(kThreadCounts, ::testing::Range<std::size_t>(0, reply_cases().size())),
                         [](const auto& info) {
                           // Joins the row's name and the thread count, because each row runs once
                           // per count and the name alone would occur several times.
                           return std::string(reply_cases().at(std::get<1>(info.param)).name) + "_" +
                                  std::to_string(std::get<0>(info.param));
                         });

TEST_P(PythonCommandTest, OtherMessagesOnTheBroadcastDoNotEndTheWait) {
  run_scenario(GetParam(), [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(clock_);
    rig.set_ue_info(UEConnectionInfo{true, std::nullopt, std::nullopt});
    PythonEditor e;
    e.data = R"({"status":"started","execution_id":"e1"})";
    rig.connect_editor(ex, python_editor(&rig.server(), e));
    auto op = start(ex, run_command(rig, "py tool", 30));
    // Both conditions are needed: the request has reached the editor, and the single alarm left on
    // the clock belongs to the command's current wait.
    co_await until([&] { return clock_.pending_alarms() == 1 && rig.editor->seen_count() == 1; }, "the request");
    // The reply is in; the command now waits for events.
    co_await until([&] { return rig.server().broadcast_tx.waiter_count() == 1; }, "the wait for events");
    // A response, a request and a raw message marked as an event. None of them is the completion
    // of e1, so the command has to read past all three and keep waiting.
    rig.server().broadcast_tx.send(ipc::IPCMessage::new_response(ipc::ResponsePayload::succeeded("x", {})).value());
    rig.server().broadcast_tx.send(ipc::IPCMessage::new_request(ipc::RequestType::GetCurrentContext{}).value());
    rig.server().broadcast_tx.send(ipc::IPCMessage{"raw", ipc::MessageType::Event, {4, 0, 0, 0}, 0});
    // Takes the wait to one second before its 30 second limit. The skipped messages must neither
    // end the wait nor use up its time.
    co_await advance_when_idle(clock_, ex, 29s);
    co_await until_idle(ex);
    EXPECT_FALSE(finished(op));
    // The clock still stands at 29 s when this event arrives, so it counts as in time.
    rig.server().broadcast_tx.send(
        ipc::IPCMessage::new_event(ev::PythonExecutionCompleted{"e1", true, "late but in time", std::nullopt}).value());
    co_await until_done(op);
    EXPECT_EQ(text_of(*op->value), R"({"success":true,"output":"late but in time"})");
  });
}

TEST_P(PythonCommandTest, TheWaitEndsAtItsDeadline) {
  run_scenario(GetParam(), [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(clock_);
    rig.set_ue_info(UEConnectionInfo{true, std::nullopt, std::nullopt});
    PythonEditor e;
    e.data = R"({"status":"started","execution_id":"e1"})";
    rig.connect_editor(ex, python_editor(&rig.server(), e));
    auto op = start(ex, run_command(rig, "py tool", 2));
    // The clock is moved only once the command waits for events; before that, the advance could
    // fall into the request phase.
    co_await until([&] { return rig.server().broadcast_tx.waiter_count() == 1; }, "the wait for events");
    // One nanosecond short of the limit the command must still be waiting, and the single
    // nanosecond added below must end it. Together the two steps pin the deadline to exactly 2 s.
    co_await advance_when_idle(clock_, ex, 2s - 1ns);
    co_await until_idle(ex);
    EXPECT_FALSE(finished(op));
    co_await advance_when_idle(clock_, ex, 1ns);
    co_await until_done(op);
    EXPECT_EQ(text_of(*op->value), "error: Python execution timeout after 2s");

    // Without timeoutSecs the wait is 60 s.
    auto dflt = start(ex, run_command(rig, "py tool"));
    co_await until([&] { return rig.server().broadcast_tx.waiter_count() == 1; }, "the wait for events");
    co_await advance_when_idle(clock_, ex, 60s - 1ns);
    co_await until_idle(ex);
    EXPECT_FALSE(finished(dflt));
    co_await advance_when_idle(clock_, ex, 1ns);
    co_await until_done(dflt);
    EXPECT_EQ(text_of(*dflt->value), "error: Python execution timeout after 60s");
  });
}

// With a limit of 0 the clock is never advanced in either half, so the command has to finish by
// itself.
TEST_P(PythonCommandTest, AZeroTimeLimitTakesOnlyAnEventAlreadyWaiting) {
  run_scenario(GetParam(), [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(clock_);
    rig.set_ue_info(UEConnectionInfo{true, std::nullopt, std::nullopt});
    PythonEditor none;
    none.data = R"({"status":"started","execution_id":"e1"})";
    rig.connect_editor(ex, python_editor(&rig.server(), none));
    auto r = co_await run_command(rig, "py tool", 0);
    EXPECT_EQ(text_of(r), "error: Python execution timeout after 0s");
  });
  run_scenario(GetParam(), [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(clock_);
    rig.set_ue_info(UEConnectionInfo{true, std::nullopt, std::nullopt});
    PythonEditor waiting;
    waiting.data = R"({"status":"started","execution_id":"e1"})";
    // The matching event is second in the queue. A zero limit must therefore still read everything
    // that is already there, and not just the first message.
    waiting.events = {ev::SelectionChanged{}, ev::PythonExecutionCompleted{"e1", true, "quick", std::nullopt}};
    rig.connect_editor(ex, python_editor(&rig.server(), waiting));
    auto r = co_await run_command(rig, "py tool", 0);
    EXPECT_EQ(text_of(r), R"({"success":true,"output":"quick"})");
  });
}

TEST_P(PythonCommandTest, AReceiverThatLaggedOrAClosedBroadcastEndsTheWait) {
  run_scenario(GetParam(), [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(clock_);
    rig.set_ue_info(UEConnectionInfo{true, std::nullopt, std::nullopt});
    PythonEditor flood;
    flood.data = R"({"status":"started","execution_id":"e1"})";
    // Every event is published before the reply goes out, so all 200 are there before the command
    // reads its first. The channel keeps the newest 128 and 72 are lost, the number in the
    // message. The lost ones might have included the completion, so the command gives up and does
    // not wait on.
    for (int i = 0; i < 200; ++i) flood.events.push_back(ev::HeartbeatAck{static_cast<std::uint64_t>(i)});
    rig.connect_editor(ex, python_editor(&rig.server(), flood));
    auto r = co_await run_command(rig, "py tool");
    EXPECT_EQ(text_of(r), "error: Event receiver error: channel lagged by 72");
  });
  run_scenario(GetParam(), [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(clock_);
    rig.set_ue_info(UEConnectionInfo{true, std::nullopt, std::nullopt});
    PythonEditor e;
    e.data = R"({"status":"started","execution_id":"e1"})";
    rig.connect_editor(ex, python_editor(&rig.server(), e));
    auto op = start(ex, run_command(rig, "py tool"));
    co_await until([&] { return rig.server().broadcast_tx.waiter_count() == 1; }, "the wait for events");
    // The next session round's reset replaces the broadcast.
    rig.server().broadcast_tx = ipc::IncomingBroadcast::create(ipc::kBroadcastCapacity, clock_);
    co_await until_done(op);
    EXPECT_EQ(text_of(*op->value), "error: Event receiver error: channel closed");
  });
}

// Repeats each test of the fixture for every thread count, so the results may not depend on the
// command and the editor sharing one thread.
INSTANTIATE_TEST_SUITE_P(Threads, PythonCommandTest, kThreadCounts);

}  // namespace
}  // namespace drovelith::app
