// The bridge server against the editor-sim program over the real pipe: requests and answers,
// execution results, events and requests typed on its standard input, the version check of an
// old plug-in, heartbeat acknowledgements, and a stop with a second editor after it. The server
// runs on the manual clock; editor-sim on its own real time.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/connection_test_support.hpp"
#include "drovelith/ipc/waiter.hpp"
#include "drovelith/support/json_reader.hpp"

namespace drovelith::ipc {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using SendResult = Result<ResponsePayload, IPCError>;
using drovelith::testing::SimProcess;

bool event_line(const json::Value& l, const char* direction, const char* event) {
  return l.value(direction, "") == "Event" && l.value("event", "") == event;
}

std::string data_of(const std::shared_ptr<Outcome<SendResult>>& out) {
  if (!out->value || !out->value->ok() || !(**out->value).data) return "(none)";
  const auto& d = *(**out->value).data;
  return std::string(d.begin(), d.end());
}

class EditorSimBridge : public BridgeFixture {
 protected:
  // Listens, starts editor-sim with `scenario`, accepts it and starts the connection's tasks.
  std::unique_ptr<SimProcess> start_sim(const std::string& scenario) {
    listen();
    const std::string path = (dir.root() / ("scenario-" + std::to_string(++sims_) + ".json")).string();
    std::ofstream(path) << scenario;
    auto accepted = start(server->accept_connection());
    auto sim = std::make_unique<SimProcess>(std::vector<std::string>{"--scenario", path, "--pipe", pipe_name()});
    EXPECT_TRUE(eventually([&] { return finished(accepted); }));
    EXPECT_TRUE(accepted->value && accepted->value->ok());
    run(server->start_tasks());
    return sim;
  }

  std::shared_ptr<Outcome<SendResult>> ask(RequestType request) {
    return start(server->send_request(std::move(request), 10000));
  }

  // The next published message other than the events listed in `passing`.
  std::optional<IPCMessage> next_published(IncomingBroadcast::Receiver& rx) {
    std::optional<IPCMessage> got;
    eventually([&] {
      auto r = rx.try_receive();
      if (!r.ok()) return false;
      if (r->message_type == MessageType::Event) {
        auto e = EventType::from_binary(r->payload);
        if (e && (e->get_if<EventType::VersionCheck>() || e->get_if<EventType::HeartbeatAck>() ||
                  e->get_if<EventType::PythonExecutionCompleted>())) {
          return false;
        }
      }
      got = std::move(r).value();
      return true;
    });
    return got;
  }

  int sims_ = 0;
};

TEST_F(EditorSimBridge, RequestsAnswersExecutionsAndTheEditorsOwnMessagesGoThroughTheServer) {
  auto events = server->subscribe();
  auto sim = start_sim(R"({
    "bridgeVersion": "0.1.0",
    "replies": {
      "GetCurrentContext": {"data": {"status": "success", "data": {"ueVersion": "5.4.4", "projectName": "Demo"}}},
      "SearchUESkills": {"success": false, "error": "index not ready", "delayMs": 20},
      "ExecutePythonCode": {"execution": {"executionId": "exec-7", "delayMs": 20, "output": "ok"}},
      "LoadSkillRules": {"noReply": true}
    }
  })");
  ASSERT_TRUE(sim->wait_line([](const json::Value& l) {
    return event_line(l, "received", "VersionCheckResult") && l["data"]["compatible"] == true &&
           l["data"]["min_version"].is_null();
  })) << "the version check is answered";

  auto context = ask(RequestType::GetCurrentContext{});
  auto skills = ask(RequestType::SearchUESkills{"niagara", 5});
  auto never = ask(RequestType::LoadSkillRules{{"core"}});
  ASSERT_TRUE(eventually([&] { return finished(context) && finished(skills); }));
  ASSERT_TRUE(context->value->ok());
  EXPECT_TRUE((**context->value).success);
  EXPECT_EQ(data_of(context), R"({"status":"success","data":{"ueVersion":"5.4.4","projectName":"Demo"}})");
  ASSERT_TRUE(skills->value->ok());
  EXPECT_FALSE((**skills->value).success);
  EXPECT_EQ((**skills->value).error, "index not ready");

  auto python = ask(RequestType::ExecutePythonCode{"print(1)", 30, "info"});
  ASSERT_TRUE(eventually([&] { return finished(python); }));
  EXPECT_EQ(data_of(python), R"({"status":"started","execution_id":"exec-7"})");
  auto outcome = run(wait_for_execution(*server, "exec-7", 10000));
  ASSERT_TRUE(outcome.ok()) << outcome.error().debug();
  EXPECT_EQ(*outcome, (ExecutionOutcome{true, "ok", std::nullopt}));

  sim->command(R"({"event":"SelectionChanged","editor_mode":"Blueprint","selected_node_count":2})");
  auto selection = next_published(events);
  ASSERT_TRUE(selection);
  EventType::SelectionChanged expected;
  expected.editor_mode = "Blueprint";
  expected.selected_node_count = 2;
  EXPECT_EQ(EventType::from_binary(selection->payload).value(), EventType(expected));
  sim->command(R"({"quickMenu":{"prompt":"Explain this","prompt_id":"p1","category":"learn","auto_open":true}})");
  auto menu = next_published(events);
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->message_type, MessageType::Request) << "the editor's requests are published";
  EXPECT_FALSE(events.try_receive().ok()) << "no response was published";

  EXPECT_FALSE(finished(never));
  sim->command(R"({"quit":true})");
  EXPECT_EQ(sim->exit_code(), 0);
  ASSERT_TRUE(eventually([&] { return finished(never); }));
  EXPECT_EQ((**never->value).error, "CONNECTION_LOST");
  EXPECT_FALSE(connected());
}

TEST_F(EditorSimBridge, AnOldEditorSimIsAnsweredAndRefusedASecondLater) {
  auto sim = start_sim(R"({"bridgeVersion": "0.0.9", "replies": {"GetCurrentContext": {"noReply": true}}})");
  auto waiting = ask(RequestType::GetCurrentContext{});
  ASSERT_TRUE(sim->wait_line([](const json::Value& l) {
    return event_line(l, "received", "VersionCheckResult") && l["data"]["compatible"] == false &&
           l["data"]["min_version"] == "0.1.0" && l["data"]["message"].is_null();
  }));
  EXPECT_TRUE(connected());
  clock.advance(999ms);
  EXPECT_FALSE(eventually([&] { return !connected(); }, 20ms));
  clock.advance(1ms);
  ASSERT_TRUE(eventually([&] { return finished(waiting); }));
  EXPECT_FALSE(connected());
  EXPECT_EQ((**waiting->value).error, "VERSION_INCOMPATIBLE");
}

TEST_F(EditorSimBridge, HeartbeatsAnsweredByEditorSimKeepTheLinkAndUnansweredOnesEndIt) {
  for (const bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "answering" : "silent");
    const std::string scenario = std::string(R"({"bridgeVersion": null, "answerHeartbeats": )") +
                                 (answers ? "true" : "false") + R"(, "replies": {"LoadSkillRules": {"noReply": true}}})";
    auto sim = start_sim(scenario);
    auto waiting = start(server->send_request(RequestType::LoadSkillRules{{"core"}}, 600000));
    for (int second = 0; second <= 30; second += 10) {
      if (answers) {
        // The acknowledgement of this tick's heartbeat is stamped with the tick's time.
        ASSERT_TRUE(eventually([&] { return last_ack() == clock.now(); })) << "at " << second << " s";
      }
      if (second == 30) break;
      tick(10s);
      if (!answers && second == 10) break;
    }
    EXPECT_EQ(connected(), answers);
    if (!answers) {
      ASSERT_TRUE(eventually([&] { return finished(waiting); }));
      EXPECT_EQ((**waiting->value).error, "HEARTBEAT_TIMEOUT");
    }
    end_round();
    EXPECT_EQ(sim->exit_code(), 0) << "stop closes the connection and editor-sim ends";
  }
}

TEST_F(EditorSimBridge, AfterAStopASecondEditorSimIsServedAlone) {
  auto events = server->subscribe();
  auto first = start_sim(R"({"bridgeVersion": null})");
  const auto first_at = clock.now();
  // Once its acknowledgement has been read (and published), nothing of it is left unread when
  // the pipe closes: a Unix socket closed with unread bytes resets its peer instead of ending
  // the stream.
  ASSERT_TRUE(eventually([&] {
    auto r = events.try_receive();
    return r.ok() && RawEditor::is_heartbeat(*r) == false && r->message_type == MessageType::Event;
  }));
  end_round();
  EXPECT_EQ(first->exit_code(), 0);

  auto second = start_sim(R"({"bridgeVersion": null, "replies": {"GetCurrentContext": {"data": {"n": 2}}}})");
  const auto second_at = clock.now();
  clock.advance(first_at + 10s - clock.now());  // when the first connection's tick would be due
  auto context = ask(RequestType::GetCurrentContext{});
  ASSERT_TRUE(eventually([&] { return finished(context); }));
  EXPECT_EQ(data_of(context), R"({"n":2})");
  tick(second_at + 10s - clock.now());
  EXPECT_TRUE(connected());
  ASSERT_TRUE(eventually([&] { return last_ack() == clock.now(); }));
  second->command(R"({"quit":true})");
  EXPECT_EQ(second->exit_code(), 0);
}

}  // namespace
}  // namespace drovelith::ipc
