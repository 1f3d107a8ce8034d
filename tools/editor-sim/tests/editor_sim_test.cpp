// The editor-sim program against a small server loop over a real socket: the test listens on
// the pipe, starts the program with a scenario, and checks the frames and the output lines.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "drovelith/ipc/event_type.hpp"
#include "drovelith/ipc/framed_stream.hpp"
#include "drovelith/ipc/ipc_message.hpp"
#include "drovelith/ipc/pipe_name.hpp"
#include "drovelith/ipc/pipe_platform.hpp"
#include "drovelith/ipc/request_type.hpp"
#include "drovelith/ipc/response_payload.hpp"
#include "drovelith/support/json_reader.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/pipe_test_support.hpp"

using namespace drovelith;
using namespace drovelith::ipc;
using drovelith::testing::run_until;
using drovelith::testing::SimProcess;
using drovelith::testing::spawn;
using drovelith::testing::TempRuntimeDir;
namespace ev = drovelith::ipc::events;

namespace {

// A selection with only the editor mode and the node count given.
ev::SelectionChanged blueprint_selection() {
  ev::SelectionChanged s;
  s.editor_mode = "Blueprint";
  s.selected_node_count = 2;
  return s;
}


bool has_line(const std::vector<json::Value>& lines, const std::function<bool(const json::Value&)>& pred) {
  for (const auto& l : lines) {
    if (pred(l)) return true;
  }
  return false;
}

std::string dump_lines(const std::vector<json::Value>& lines) {
  std::string s;
  for (const auto& l : lines) s += l.dump() + "\n";
  return s;
}

// The server side: a listener, the accepted editor-sim, and framed I/O on it.
class EditorSimTest : public ::testing::Test {
 protected:
  TempRuntimeDir dir;
  boost::asio::io_context ctx;
  std::unique_ptr<PipeListener> listener = make_pipe_listener(PipeOptions{ctx.get_executor()});
  std::shared_ptr<PipeConnection> conn;
  std::unique_ptr<FramedReader> reader;
  std::unique_ptr<FramedWriter> writer;

  std::string write_scenario(const std::string& text) {
    const std::string path = (dir.root() / "scenario.json").string();
    std::ofstream(path) << text;
    return path;
  }

  // Starts listening before the program starts, then accepts it.
  std::unique_ptr<SimProcess> start(const std::string& scenario_text) {
    EXPECT_TRUE(listener->start(kBridgePipeName).ok());
    auto accepted = spawn(ctx, listener->accept());
    auto sim = std::make_unique<SimProcess>(std::vector<std::string>{"--scenario", write_scenario(scenario_text)});
    EXPECT_TRUE(run_until(ctx, [&] { return accepted->done; }));
    EXPECT_TRUE(accepted->value && accepted->value->ok());
    conn = **accepted->value;
    reader = std::make_unique<FramedReader>(conn->reader(), conn->clock());
    writer = std::make_unique<FramedWriter>(conn->writer(), conn->clock());
    return sim;
  }

  void send(const IPCMessage& message) {
    const auto bytes = message.encode();
    auto out = spawn(ctx, writer->send(bytes, std::chrono::seconds(5)));
    ASSERT_TRUE(run_until(ctx, [&] { return out->done; }));
    ASSERT_TRUE(out->value && out->value->ok());
  }

  // The next message from editor-sim; fails the test after 10 s.
  IPCMessage next() {
    auto out = spawn(ctx, reader->receive(std::chrono::seconds(10)));
    EXPECT_TRUE(run_until(ctx, [&] { return out->done; }));
    if (!out->value || !out->value->ok()) {
      ADD_FAILURE() << "no frame: " << (out->value ? out->value->error().message() : "exception");
      return {};
    }
    auto message = IPCMessage::from_binary(**out->value);
    EXPECT_TRUE(message.ok());
    return message.ok() ? *message : IPCMessage{};
  }

  EventType next_event() {
    const IPCMessage m = next();
    EXPECT_EQ(m.message_type, MessageType::Event);
    auto e = EventType::from_binary(m.payload);
    EXPECT_TRUE(e.ok());
    return e.ok() ? *e : EventType(ev::Heartbeat{});
  }

  ResponsePayload next_response() {
    const IPCMessage m = next();
    EXPECT_EQ(m.message_type, MessageType::Response);
    auto r = ResponsePayload::from_binary(m.payload);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : ResponsePayload{};
  }

  int wait_exit(SimProcess& sim) {
    int code = -1;
    EXPECT_TRUE(run_until(ctx, [&] { return (code = sim.poll_exit()) >= 0; }));
    return code;
  }
};

std::string text_of(const std::optional<std::vector<std::uint8_t>>& data) {
  return data ? std::string(data->begin(), data->end()) : "<none>";
}

}  // namespace

TEST_F(EditorSimTest, PlaysTheScenarioAndTheCommands) {
  auto sim = start(R"({
    "bridgeVersion": "0.0.9",
    "replies": {
      "GetCurrentContext": {"data": {"status": "success", "data": {"ueVersion": "5.4.4", "projectName": "Demo"}}},
      "ExecutePythonCode": {"execution": {"executionId": "exec-7", "delayMs": 20, "output": "ok"}}
    }
  })");

  EXPECT_EQ(next_event(), EventType(ev::VersionCheck{"0.0.9"})) << "the version check comes first";

  auto beat = IPCMessage::new_event(ev::Heartbeat{12345});
  send(*beat);
  EXPECT_EQ(next_event(), EventType(ev::HeartbeatAck{12345}));

  auto context = IPCMessage::new_request(RequestType::GetCurrentContext{});
  send(*context);
  ResponsePayload answer = next_response();
  EXPECT_EQ(answer.request_id, context->id);
  EXPECT_TRUE(answer.success);
  EXPECT_EQ(text_of(answer.data), R"({"status":"success","data":{"ueVersion":"5.4.4","projectName":"Demo"}})");

  auto python = IPCMessage::new_request(RequestType::ExecutePythonCode{"print(1)", 30, "info"});
  send(*python);
  ResponsePayload started = next_response();
  EXPECT_EQ(started.request_id, python->id);
  EXPECT_EQ(text_of(started.data), R"({"status":"started","execution_id":"exec-7"})");
  EXPECT_EQ(next_event(), EventType(ev::PythonExecutionCompleted{"exec-7", true, "ok", std::nullopt}));

  sim->send_line(R"({"event":"SelectionChanged","editor_mode":"Blueprint","selected_node_count":2})");
  EXPECT_EQ(next_event(), EventType(blueprint_selection()));

  sim->send_line(R"({"quickMenu":{"prompt":"Explain this","prompt_id":"p1","category":"learn","auto_open":true}})");
  const IPCMessage menu = next();
  ASSERT_EQ(menu.message_type, MessageType::Request);
  EXPECT_EQ(RequestType::from_binary(menu.payload).value(),
            RequestType(RequestType::QuickMenuAction{"Explain this", "p1", "learn", true, std::nullopt}));
  const std::string ok = R"({"status":"ok"})";
  send(*IPCMessage::new_response(ResponsePayload::succeeded(menu.id, {ok.begin(), ok.end()})));
  // editor-sim reads in order: once this heartbeat is answered, the answer above has been read.
  send(*IPCMessage::new_event(ev::Heartbeat{2}));
  EXPECT_EQ(next_event(), EventType(ev::HeartbeatAck{2}));

  sim->send_line("not json");
  sim->send_line(R"({"quit":true})");
  auto end = spawn(ctx, reader->receive(std::chrono::seconds(10)));
  ASSERT_TRUE(run_until(ctx, [&] { return end->done; }));
  EXPECT_EQ(end->value->error(), ReceiveFailure::closed());
  EXPECT_EQ(wait_exit(*sim), 0);

  const auto lines = sim->output();
  const std::string all = dump_lines(lines);
  EXPECT_TRUE(has_line(lines, [&](const json::Value& l) { return l.contains("connected"); })) << all;
  EXPECT_TRUE(has_line(lines, [&](const json::Value& l) {
    return l.value("received", "") == "Event" && l.value("event", "") == "Heartbeat" &&
           l["data"] == json::Value{{"timestamp", 12345}} && l["id"] == beat->id;
  })) << all;
  EXPECT_TRUE(has_line(lines, [&](const json::Value& l) {
    return l.value("sent", "") == "Event" && l.value("event", "") == "HeartbeatAck";
  })) << all;
  EXPECT_TRUE(has_line(lines, [&](const json::Value& l) {
    return l.value("received", "") == "Request" && l.value("request", "") == "GetCurrentContext" &&
           l["id"] == context->id;
  })) << all;
  EXPECT_TRUE(has_line(lines, [&](const json::Value& l) {
    return l.value("received", "") == "Response" && l["response"]["request_id"] == menu.id &&
           l["response"]["data"] == ok;
  })) << all;
  EXPECT_TRUE(has_line(lines, [&](const json::Value& l) { return l.contains("error"); })) << "the bad line\n" << all;
  EXPECT_EQ(lines.back(), (json::Value{{"closed", "quit"}})) << all;
}

TEST_F(EditorSimTest, WithHeartbeatsSwitchedOffNoAcknowledgementIsSent) {
  auto sim = start(R"({"bridgeVersion": null, "answerHeartbeats": false})");
  send(*IPCMessage::new_event(ev::Heartbeat{1}));
  auto context = IPCMessage::new_request(RequestType::GetCurrentContext{});
  send(*context);
  // Frames go out in the order they are made: an acknowledgement would come before this answer.
  ResponsePayload answer = next_response();
  EXPECT_EQ(answer.request_id, context->id);
  EXPECT_FALSE(answer.success);
  EXPECT_EQ(answer.error, "editor-sim: no reply for GetCurrentContext");

  // The application ending the connection ends editor-sim cleanly.
  conn->close();
  EXPECT_EQ(wait_exit(*sim), 0);
  const auto lines = sim->output();
  EXPECT_EQ(lines.back(), (json::Value{{"closed", "Connection closed"}})) << dump_lines(lines);
  EXPECT_FALSE(has_line(lines, [](const json::Value& l) { return l.value("event", "") == "HeartbeatAck"; }));
}

TEST_F(EditorSimTest, ABadScenarioStopsBeforeConnecting) {
  SimProcess sim({"--scenario", write_scenario(R"({"replies":{"Nope":{}}})")});
  EXPECT_EQ(wait_exit(sim), 2);
  const auto lines = sim.output();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["error"], "scenario: " + (dir.root() / "scenario.json").string() +
                                   ": replies: unknown request kind `Nope`");
}
