// editor-sim's JSON forms: payloads written and read back through the same field tables,
// commands, and scenarios.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drovelith/ipc/ipc_message.hpp"
#include "scenario.hpp"
#include "sim_json.hpp"

using namespace drovelith;
using namespace drovelith::editor_sim;
namespace ev = drovelith::ipc::events;
using ipc::EventType;
using ipc::RequestType;

namespace {

// A selection with only the editor mode and the node count given.
ev::SelectionChanged blueprint_selection() {
  ev::SelectionChanged s;
  s.editor_mode = "Blueprint";
  s.selected_node_count = 2;
  return s;
}

// One of each event with every field set, so a field missing from a table shows up.
std::vector<EventType> full_events() {
  return {
      ev::SelectionChanged{"Blueprint", "BP_Player", 1, "Actor_1", 2, "/Game/A", "/Game/BP", "BP", "EventGraph", 3,
                           ipc::BlueprintNode{"n1", "Print String", "K2Node_CallFunction"}},
      ev::BlueprintCompiled{"/Game/BP", true, {"e1", "e2"}},
      ev::ConnectionStatus{"connected", "5.4.4", "Proj"},
      ev::ContextChanged{"/Game/BP", "BP", "Blueprint", "Graph"},
      ev::PythonExecutionCompleted{"x1", false, "out", "err"},
      ev::SkillsPathUpdated{"/skills"},
      ev::ConfigUpdated{"llm"},
      ev::Heartbeat{1700000000123},
      ev::HeartbeatAck{18446744073709551615ull},
      ev::VersionCheck{"0.1.0"},
      ev::VersionCheckResult{false, "0.1.0", "too old"},
  };
}

Command command(std::string_view line) {
  auto c = parse_command(line);
  EXPECT_TRUE(c.ok()) << line << ": " << (c.ok() ? "" : c.error());
  return c.ok() ? std::move(*c) : Command(Quit{});
}

std::string command_error(std::string_view line) {
  auto c = parse_command(line);
  return c.ok() ? "<ok>" : c.error();
}

}  // namespace

TEST(SimJson, EveryEventReadsBackFromItsOwnJson) {
  for (const EventType& e : full_events()) {
    const json::Value written = event_json(e);
    auto back = event_from_json(event_name(e), written);
    ASSERT_TRUE(back.ok()) << event_name(e) << ": " << back.error().text();
    EXPECT_EQ(*back, e) << written.dump();
  }
  EXPECT_EQ(event_json(full_events()[0])["primary_node"].dump(),
            R"({"id":"n1","name":"Print String","class":"K2Node_CallFunction"})");
}

TEST(SimJson, CommandsBuildTheirMessages) {
  auto selection = std::get<SendEvent>(command(R"({"event":"SelectionChanged","editor_mode":"Blueprint","selected_node_count":2})"));
  EXPECT_EQ(selection.event, EventType(blueprint_selection()));

  auto menu = std::get<SendQuickMenu>(command(
      R"({"quickMenu":{"prompt":"Explain","prompt_id":"p1","category":"learn","auto_open":true,)"
      R"("source_context":{"asset_path":"/Game/BP","node_ids":["a","b"]}}})"));
  EXPECT_EQ(menu.action, (RequestType::QuickMenuAction{
                             "Explain", "p1", "learn", true,
                             ipc::SourceContext{"/Game/BP", std::nullopt, std::vector<std::string>{"a", "b"}}}));

  EXPECT_FALSE(std::get<SetAnswerHeartbeats>(command(R"({"answerHeartbeats":false})")).answer);
  EXPECT_TRUE(std::holds_alternative<Quit>(command(R"({"quit":true})")));
}

TEST(SimJson, BadCommandsSayWhy) {
  struct Case {
    std::string line;
    std::string error;
  } cases[] = {
      {"[1]", "a command is a JSON object"},
      {"{}", "a command needs exactly one of event, quickMenu, answerHeartbeats, quit"},
      {R"({"quit":true,"answerHeartbeats":true})", "a command needs exactly one of event, quickMenu, answerHeartbeats, quit"},
      {R"({"event":"Nope"})", "unknown event `Nope`"},
      {R"({"event":"Heartbeat","timestamp":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"quit":false})", "quit must be true"},
      {R"({"quickMenu":{"auto_open":"yes"}})", "quickMenu: invalid type: string \"yes\", expected a boolean"},
  };
  for (const Case& c : cases) EXPECT_EQ(command_error(c.line), c.error) << c.line;
  EXPECT_NE(command_error("{\"quit\":"), "<ok>");
}

TEST(SimJson, MessagesPrintWithTheirPayloads) {
  auto beat = ipc::IPCMessage::new_event(ev::Heartbeat{42});
  ASSERT_TRUE(beat.ok());
  const json::Value line = message_json("received", *beat);
  EXPECT_EQ(line["received"], "Event");
  EXPECT_EQ(line["id"], beat->id);
  EXPECT_EQ(line["event"], "Heartbeat");
  EXPECT_EQ(line["data"].dump(), R"({"timestamp":42})");

  ipc::ResponsePayload binary{"r1", true, std::vector<std::uint8_t>{0xff, 0x00}, std::nullopt, false};
  EXPECT_EQ(response_json(binary).dump(),
            R"({"request_id":"r1","success":true,"data":null,"data_hex":"ff00","error":null,"reply_flag":false})");

  ipc::IPCMessage broken{"id-1", ipc::MessageType::Event, {0x0b, 0, 0, 0}, 5};
  EXPECT_EQ(message_json("received", broken)["undecodable"],
            "invalid value: `integer 11`, expected variant index 0 <= i < 11");
}

TEST(Scenario, TheBuiltInScenarioReads) {
  auto s = scenario_from_text(default_scenario_text());
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->bridgeVersion, "0.1.0");
  EXPECT_EQ(s->replies.size(), 10u) << "every request the application sends has an answer";
  ASSERT_TRUE(s->replies.count("ExecutePythonCode"));
  EXPECT_TRUE(s->replies.at("ExecutePythonCode").execution.has_value());
  ASSERT_EQ(s->onConnect.size(), 1u);
}

TEST(Scenario, FieldsAndDefaults) {
  auto s = scenario_from_text(R"({"bridgeVersion":null,"answerHeartbeats":false,
    "replies":{"GetCurrentContext":{"data":{"a":1},"delayMs":5},
               "ExecuteCommand":{"success":false,"error":"bad","execution":{"executionId":"x"}}}})");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_FALSE(s->bridgeVersion.has_value());
  EXPECT_FALSE(s->answerHeartbeats);
  const ReplyScript& ctx = s->replies.at("GetCurrentContext");
  EXPECT_TRUE(ctx.success);
  EXPECT_EQ(ctx.data->dump(), R"({"a":1})");
  EXPECT_EQ(ctx.delayMs, 5u);
  const ReplyScript& cmd = s->replies.at("ExecuteCommand");
  EXPECT_FALSE(cmd.success);
  EXPECT_EQ(cmd.error, "bad");
  EXPECT_EQ(cmd.execution->executionId, "x");
  EXPECT_TRUE(cmd.execution->success);

  auto shapes = scenario_from_text(R"({"replies":{"SearchUESkills":{"dataText":"raw","disconnect":true},
    "LoadSkillRules":{"dataHex":"fF00"},"ExecutePythonCode":{"execution":{"beforeReply":true}}}})");
  ASSERT_TRUE(shapes.ok()) << shapes.error();
  EXPECT_EQ(shapes->replies.at("SearchUESkills").dataText, "raw");
  EXPECT_TRUE(shapes->replies.at("SearchUESkills").disconnect);
  EXPECT_EQ(hex_bytes(*shapes->replies.at("LoadSkillRules").dataHex), (std::vector<std::uint8_t>{0xff, 0x00}));
  EXPECT_TRUE(shapes->replies.at("ExecutePythonCode").execution->beforeReply);
  EXPECT_FALSE(shapes->replies.at("LoadSkillRules").disconnect);

  auto empty = scenario_from_text("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->bridgeVersion, "0.1.0");
  EXPECT_TRUE(empty->answerHeartbeats);
}

TEST(Scenario, MistakesAreNamed) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"replies":{"GetCurentContext":{}}})", "replies: unknown request kind `GetCurentContext`"},
      {R"({"replies":{"GetCurrentContext":{"delayMs":"soon"}}})",
       "replies.GetCurrentContext: invalid type: string \"soon\", expected u32"},
      {R"({"replies":[]})", "replies: expected an object of request kinds"},
      {R"({"replies":{"LoadSkillRules":{"dataHex":"f"}}})", "replies.LoadSkillRules: dataHex is not hexadecimal"},
      {R"({"onConnect":[{"quit":true},{"event":"Nope"}]})", "onConnect[1]: unknown event `Nope`"},
      {R"({"answerHeartbeats":1})", "invalid type: integer `1`, expected a boolean at line 1 column 21"},
  };
  for (const Case& c : cases) {
    auto s = scenario_from_text(c.text);
    ASSERT_FALSE(s.ok()) << c.text;
    EXPECT_EQ(s.error(), c.error) << c.text;
  }
}
