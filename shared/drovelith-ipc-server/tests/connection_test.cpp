// The bridge server on a real Unix socket: listener, accept, the writer, reader and heartbeat
// tasks, stop and reconnect, against a raw client socket that the test drives as the editor
// plug-in. Time moves on a manual clock, except in the one real-time case at the end.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/connection_test_support.hpp"
#include "drovelith/ipc/frame.hpp"
#include "drovelith/ipc/server.hpp"

namespace drovelith::ipc {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using SendResult = Result<ResponsePayload, IPCError>;
using WaitResult = Result<ExecutionOutcome, IPCError>;

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The reason a waiter was failed with, or what else it got.
std::string failure_of(const std::shared_ptr<Outcome<SendResult>>& out) {
  if (!finished(out) || !out->value) return "(not finished)";
  if (!out->value->ok()) return out->value->error().debug();
  if ((**out->value).success) return "(answered)";
  return (**out->value).error.value_or("(no error text)");
}
std::string failure_of(const std::shared_ptr<Outcome<WaitResult>>& out) {
  if (!finished(out) || !out->value) return "(not finished)";
  if (!out->value->ok()) return out->value->error().debug();
  return (**out->value).error.value_or("(no error text)");
}

// An ExecutePythonCode request whose message encodes to exactly `message_size` bytes.
RequestType python_of_message_size(std::size_t message_size) {
  const std::size_t empty = RequestType(RequestType::ExecutePythonCode{"", 30, ""}).encoded_size();
  const std::size_t id_length = 36;
  return RequestType::ExecutePythonCode{std::string(message_size - kMessageFixedSize - id_length - empty, 'x'), 30,
                                        ""};
}

// A Response message to `request_id` whose encoding is exactly `message_size` bytes.
IPCMessage response_of_message_size(const std::string& request_id, std::size_t message_size) {
  IPCMessage m = response_message(request_id, true, "");
  const std::size_t pad = message_size - m.encoded_size();
  return response_message(request_id, true, std::string(pad, 'd'));
}

class Connection : public BridgeFixture {};

TEST_F(Connection, ASilentEditorGetsAHeartbeatAtOnceAndEveryTenSecondsAndIsDroppedAtTheTwentySecondTick) {
  listen();
  auto editor = connect_editor();
  ASSERT_TRUE(editor->next_is_heartbeat()) << "the first heartbeat goes out at once";
  auto request = start(server->send_request(RequestType::GetCurrentContext{}, 60000));
  ASSERT_TRUE(editor->next_besides_heartbeats());
  EXPECT_TRUE(editor->quiet_for(50ms)) << "nothing more until time moves";

  tick(10s);
  EXPECT_TRUE(editor->next_is_heartbeat());
  EXPECT_TRUE(connected()) << "10 s without an acknowledgement are within the limit";
  EXPECT_FALSE(finished(request));

  tick(10s);
  EXPECT_FALSE(connected());
  ASSERT_TRUE(eventually([&] { return finished(request); }));
  EXPECT_EQ(failure_of(request), "HEARTBEAT_TIMEOUT");
}

TEST_F(Connection, TheAcknowledgementLimitIsStrictlyMoreThanFifteenSeconds) {
  struct Case {
    SteadyClock::duration ack_at;  // after the accept
    bool survives_twenty_second_tick;
  } cases[] = {{5s, true}, {5s - 1ms, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(c.ack_at).count());
    listen();
    auto editor = connect_editor();
    const auto accepted_at = clock.now();
    ASSERT_TRUE(editor->next_is_heartbeat());
    auto request = start(server->send_request(RequestType::GetCurrentContext{}, 120000));
    ASSERT_TRUE(editor->next_besides_heartbeats());

    clock.advance(c.ack_at);
    ASSERT_TRUE(editor->send(event_message(EventType::HeartbeatAck{42})));
    ASSERT_TRUE(eventually([&] { return last_ack() == accepted_at + c.ack_at; }));

    tick(10s - c.ack_at);
    EXPECT_TRUE(connected());
    tick(10s);
    EXPECT_EQ(connected(), c.survives_twenty_second_tick);
    if (c.survives_twenty_second_tick) {
      EXPECT_FALSE(finished(request));
      tick(10s);
      EXPECT_FALSE(connected());
    }
    ASSERT_TRUE(eventually([&] { return finished(request); }));
    EXPECT_EQ(failure_of(request), "HEARTBEAT_TIMEOUT");
    end_round();
  }
}

TEST_F(Connection, AnEditorThatAnswersEveryHeartbeatStaysConnected) {
  listen();
  auto editor = connect_editor();
  auto request = start(server->send_request(RequestType::GetCurrentContext{}, 600000));
  for (int i = 0; i < 12; ++i) {
    auto message = editor->next();
    ASSERT_TRUE(message);
    if (!RawEditor::is_heartbeat(*message)) message = editor->next();
    ASSERT_TRUE(message && RawEditor::is_heartbeat(*message));
    auto beat = EventType::from_binary(message->payload).value();
    const std::uint64_t stamp = beat.get_if<EventType::Heartbeat>()->timestamp;
    EXPECT_GT(stamp, 0u) << "heartbeats carry the wall-clock time in ms";
    const auto before = clock.now();
    ASSERT_TRUE(editor->send(event_message(EventType::HeartbeatAck{stamp})));
    ASSERT_TRUE(eventually([&] { return last_ack() == before; }));
    tick(10s);
    ASSERT_TRUE(connected()) << "after " << (i + 1) * 10 << " s";
  }
  EXPECT_FALSE(finished(request));
}

TEST_F(Connection, TheVersionCheckIsAnsweredAndAnOldPluginIsRefusedASecondLater) {
  struct Case {
    const char* bridge_version;
    EventType::VersionCheckResult reply;
  } cases[] = {
      {"0.0.9", {false, "0.1.0", std::nullopt}},
      {"0.1.0", {true, std::nullopt, std::nullopt}},
      {"1.0", {true, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bridge_version);
    listen();
    auto events = server->subscribe();
    auto editor = connect_editor();
    auto request = start(server->send_request(RequestType::GetCurrentContext{}, 60000));
    auto asked = editor->next_besides_heartbeats();
    ASSERT_TRUE(asked && asked->message_type == MessageType::Request);

    ASSERT_TRUE(editor->send(event_message(EventType::VersionCheck{c.bridge_version})));
    auto reply = editor->next_besides_heartbeats();
    ASSERT_TRUE(reply && reply->message_type == MessageType::Event);
    EXPECT_EQ(EventType::from_binary(reply->payload).value(), EventType(c.reply));
    // The first heartbeat goes out at once but may trail the other messages on a loaded
    // machine; take it before checking that nothing more arrives.
    if (editor->heartbeats_skipped == 0) {
      ASSERT_TRUE(editor->next_is_heartbeat());
    }

    clock.advance(1s - 1ms);
    EXPECT_TRUE(editor->quiet_for(20ms));
    EXPECT_TRUE(connected());
    EXPECT_FALSE(finished(request));
    clock.advance(1ms);
    // Published after the reader has dealt with it, so after the pause for an old plug-in.
    ASSERT_TRUE(eventually([&] { return events.try_receive().ok(); })) << "the version check is published too";
    if (c.reply.compatible) {
      EXPECT_TRUE(editor->quiet_for(20ms));
      EXPECT_TRUE(connected());
      ASSERT_TRUE(editor->send(response_message(asked->id, true, "{}")));
      ASSERT_TRUE(eventually([&] { return finished(request); }));
      EXPECT_EQ(failure_of(request), "(answered)");
    } else {
      ASSERT_TRUE(eventually([&] { return !connected(); }));
      ASSERT_TRUE(eventually([&] { return finished(request); }));
      EXPECT_EQ(failure_of(request), "VERSION_INCOMPATIBLE");
      // The reader goes on: what the editor sends still reaches the subscribers.
      ASSERT_TRUE(editor->send(event_message(EventType::SkillsPathUpdated{"/skills"})));
      ASSERT_TRUE(eventually([&] { return events.try_receive().ok(); }));
      // While not connected, what reaches the writer (the next heartbeat) is dropped.
      tick(10s);
      EXPECT_TRUE(editor->quiet_for(50ms));
    }
    end_round();
  }
}

TEST_F(Connection, FramesArriveWholeWhetherSplitIntoSingleBytesOrMergedIntoOneWrite) {
  for (const bool byte_by_byte : {true, false}) {
    SCOPED_TRACE(byte_by_byte ? "byte by byte" : "merged");
    listen();
    auto events = server->subscribe();
    auto editor = connect_editor();
    auto first = start(server->send_request(RequestType::GetCurrentContext{}, 60000));
    auto first_asked = editor->next_besides_heartbeats();
    auto second = start(server->send_request(RequestType::GetCurrentContext{}, 60000));
    auto second_asked = editor->next_besides_heartbeats();
    ASSERT_TRUE(first_asked && second_asked);

    EventType::SelectionChanged changed;
    changed.editor_mode = "Blueprint";
    const IPCMessage selection = event_message(changed);
    std::vector<std::uint8_t> bytes;
    for (const IPCMessage& m : {response_message(first_asked->id, true, "{\"a\":1}"), selection,
                                response_message(second_asked->id, false, "{\"b\":2}")}) {
      auto framed = drovelith::testing::frame_bytes(m.encode());
      bytes.insert(bytes.end(), framed.begin(), framed.end());
    }
    ASSERT_TRUE(byte_by_byte ? editor->send_byte_by_byte(bytes) : editor->send_bytes(bytes));

    ASSERT_TRUE(eventually([&] { return finished(first) && finished(second); }));
    ASSERT_TRUE(first->value->ok() && second->value->ok());
    EXPECT_EQ(text_of(*(**first->value).data), "{\"a\":1}");
    EXPECT_FALSE((**second->value).success);
    EXPECT_EQ(text_of(*(**second->value).data), "{\"b\":2}");
    std::optional<IPCMessage> published;
    ASSERT_TRUE(eventually([&] {
      auto r = events.try_receive();
      if (r.ok()) published = std::move(r).value();
      return published.has_value();
    }));
    EXPECT_EQ(*published, selection);
    EXPECT_FALSE(events.try_receive().ok()) << "responses are never published";
    EXPECT_TRUE(connected());
    end_round();
  }
}

TEST_F(Connection, AFrameOfExactlyTheLimitPassesBothWays) {
  listen();
  auto editor = connect_editor();
  auto request = start(server->send_request(python_of_message_size(kMaxFrameLength), 60000));
  auto frame = editor->next_frame();
  while (frame && frame->size() != kMaxFrameLength) frame = editor->next_frame();
  ASSERT_TRUE(frame) << "the 8 MiB request reached the editor";
  auto asked = IPCMessage::from_binary(*frame);
  ASSERT_TRUE(asked.ok());

  const IPCMessage answer = response_of_message_size(asked->id, kMaxFrameLength);
  ASSERT_EQ(answer.encoded_size(), kMaxFrameLength);
  ASSERT_TRUE(editor->send(answer));
  ASSERT_TRUE(eventually([&] { return finished(request); }));
  ASSERT_TRUE(request->value->ok());
  EXPECT_EQ((**request->value).data->size(), kMaxFrameLength - response_message(asked->id, true, "").encoded_size());
  EXPECT_TRUE(connected());
}

TEST_F(Connection, AnOversizeIncomingFrameEndsTheReaderAndFailsBothTables) {
  listen();
  auto editor = connect_editor();
  auto request = start(server->send_request(RequestType::GetCurrentContext{}, 60000));
  auto execution = start(server->pending_executions->wait("exec-1", 60000));
  ASSERT_TRUE(editor->next_besides_heartbeats());
  ASSERT_TRUE(eventually([&] { return execution_waiters() == 1; }));

  const std::uint32_t n = kMaxFrameLength + 1;
  ASSERT_TRUE(editor->send_bytes({static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                  static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), 1, 2, 3}));
  ASSERT_TRUE(eventually([&] { return finished(request) && finished(execution); }));
  EXPECT_FALSE(connected());
  EXPECT_EQ(failure_of(request), "CONNECTION_LOST");
  EXPECT_EQ(failure_of(execution), "CONNECTION_LOST");
}

TEST_F(Connection, AnOutgoingMessageTooLongForAFrameIsDroppedAloneAndTheLinkStays) {
  listen();
  auto editor = connect_editor();
  ASSERT_TRUE(editor->next_is_heartbeat());
  // A message straight onto the queue, past the request path's own check.
  EventType::SelectionChanged huge;
  huge.editor_mode = std::string(kMaxFrameLength, 'x');
  OutgoingQueue::Sender outgoing = server->outgoing_tx;
  ASSERT_TRUE(outgoing.try_send(event_message(huge)).ok());

  auto request = start(server->send_request(RequestType::GetCurrentContext{}, 60000));
  auto asked = editor->next();
  ASSERT_TRUE(asked && asked->message_type == MessageType::Request) << "the long message never went out";
  ASSERT_TRUE(editor->send(response_message(asked->id, true, "{}")));
  ASSERT_TRUE(eventually([&] { return finished(request); }));
  EXPECT_EQ(failure_of(request), "(answered)");
  EXPECT_TRUE(connected());
}

TEST_F(Connection, AResponseWithoutWaiterIsDroppedAnUndecodableEventPublishedAndMessageTypeThreeEndsTheReader) {
  listen();
  auto events = server->subscribe();
  auto editor = connect_editor();

  ASSERT_TRUE(editor->send(response_message("nobody-waits", true, "{}")));
  IPCMessage undecodable = event_message(EventType::ConfigUpdated{"x"});
  undecodable.payload = {99, 0, 0, 0};  // no event has index 99
  ASSERT_TRUE(editor->send(undecodable));
  RequestType::QuickMenuAction quick;
  quick.prompt = "Explain";
  const IPCMessage asked = IPCMessage::new_request(quick).value();
  ASSERT_TRUE(editor->send(asked));

  std::vector<IPCMessage> published;
  ASSERT_TRUE(eventually([&] {
    auto r = events.try_receive();
    if (r.ok()) published.push_back(std::move(r).value());
    return published.size() == 2;
  }));
  EXPECT_EQ(published[0], undecodable);
  EXPECT_EQ(published[1], asked) << "requests from the editor are published";
  EXPECT_TRUE(connected());

  auto request = start(server->send_request(RequestType::GetCurrentContext{}, 60000));
  ASSERT_TRUE(editor->next_besides_heartbeats());
  std::vector<std::uint8_t> bad = event_message(EventType::ConfigUpdated{"y"}).encode();
  bad[8 + 36] = 3;  // the message_type field, after the id
  ASSERT_TRUE(editor->send_bytes(drovelith::testing::frame_bytes(bad)));
  ASSERT_TRUE(eventually([&] { return finished(request); }));
  EXPECT_EQ(failure_of(request), "CONNECTION_LOST");
  EXPECT_FALSE(connected());
  EXPECT_FALSE(events.try_receive().ok());
}

TEST_F(Connection, ExecutionResultsReachTheirWaiterOrWaitAsEarlyResults) {
  listen();
  auto events = server->subscribe();
  auto editor = connect_editor();
  auto waiting = start(server->pending_executions->wait("exec-waited", 60000));
  ASSERT_TRUE(eventually([&] { return execution_waiters() == 1; }));

  ASSERT_TRUE(editor->send(event_message(EventType::PythonExecutionCompleted{"exec-waited", true, "out", std::nullopt})));
  ASSERT_TRUE(editor->send(event_message(EventType::PythonExecutionCompleted{"exec-early", false, std::nullopt, "boom"})));
  ASSERT_TRUE(eventually([&] { return finished(waiting); }));
  ASSERT_TRUE(waiting->value->ok());
  EXPECT_EQ(**waiting->value, (ExecutionOutcome{true, "out", std::nullopt}));
  int seen = 0;
  ASSERT_TRUE(eventually([&] {
    if (events.try_receive().ok()) ++seen;
    return seen == 2;
  })) << "both events are published";
  auto early = run(server->pending_executions->wait("exec-early", 0));
  ASSERT_TRUE(early.ok());
  EXPECT_EQ(*early, (ExecutionOutcome{false, std::nullopt, "boom"}));
}

TEST_F(Connection, TheEndOfTheStreamFailsBothTablesWithConnectionLost) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> tail;  // sent before the end
  } cases[] = {
      {"between frames", {}},
      {"inside a frame", {0, 0, 0, 10, 1, 2, 3}},
      {"inside the length field", {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    listen();
    auto editor = connect_editor();
    auto request = start(server->send_request(RequestType::GetCurrentContext{}, 60000));
    auto execution = start(server->pending_executions->wait("exec-1", 60000));
    ASSERT_TRUE(editor->next_besides_heartbeats());
    ASSERT_TRUE(eventually([&] { return execution_waiters() == 1; }));
    if (!c.tail.empty()) {
      ASSERT_TRUE(editor->send_bytes(c.tail));
    }
    editor->shutdown_write();
    ASSERT_TRUE(eventually([&] { return finished(request) && finished(execution); }));
    EXPECT_FALSE(connected());
    EXPECT_FALSE(server->transport->connected.load());
    EXPECT_EQ(failure_of(request), "CONNECTION_LOST");
    EXPECT_EQ(failure_of(execution), "CONNECTION_LOST");
    end_round();
  }
}

// A request made on the connection's strand is written in the exchange's own call while the
// writer waits; made anywhere else, by the writer. Either way a failed write is the writer's
// failure: the waiting requests get CONNECTION_LOST, the executions wait on.
TEST_F(Connection, AWriteThatFailsLosesTheLinkWhereverTheRequestIsMade) {
  for (const bool on_strand : {true, false}) {
    SCOPED_TRACE(on_strand ? "on the connection's strand" : "on the runtime");
    listen();
    auto editor = connect_editor();
    ASSERT_TRUE(editor->next_is_heartbeat());
    auto execution = start(server->pending_executions->wait("exec-1", 60000));
    ASSERT_TRUE(eventually([&] { return execution_waiters() == 1; }));
    // The editor reads no more: every write to it fails.
    ASSERT_EQ(::shutdown(editor->fd(), SHUT_RD), 0);
    const asio::any_io_executor where = on_strand ? *server->transport->link_executor() : ex();
    auto request = testing::start(where, server->send_request(RequestType::GetCurrentContext{}, 60000));
    ASSERT_TRUE(eventually([&] { return finished(request); }));
    EXPECT_EQ(failure_of(request), "CONNECTION_LOST");
    EXPECT_FALSE(connected());
    EXPECT_FALSE(server->transport->connected.load());
    EXPECT_FALSE(finished(execution)) << "a failed write fails only the requests";
    end_round();
  }
}

// A message queued for the writer before a request made on the strand goes out first: the
// request does not pass it, and one made once the writer is idle again follows both.
TEST_F(Connection, ARequestWrittenInItsOwnCallKeepsItsPlaceBehindQueuedMessages) {
  listen();
  auto editor = connect_editor();
  ASSERT_TRUE(editor->next_is_heartbeat());
  const asio::any_io_executor strand = *server->transport->link_executor();
  EventType::SelectionChanged changed;
  changed.editor_mode = "Blueprint";
  const IPCMessage queued = event_message(changed);
  auto behind = [](IPCServer& s, IPCMessage first) -> asio::awaitable<SendResult> {
    OutgoingQueue::Sender outgoing = s.outgoing_tx;
    (void)outgoing.try_send(std::move(first));
    co_return co_await s.send_request(RequestType::GetCurrentContext{}, 60000);
  };
  auto first = testing::start(strand, behind(*server, queued));
  auto got_event = editor->next_besides_heartbeats();
  auto got_first = editor->next_besides_heartbeats();
  ASSERT_TRUE(got_event && got_first);
  EXPECT_EQ(*got_event, queued);
  EXPECT_EQ(got_first->message_type, MessageType::Request);

  auto second = testing::start(strand, server->send_request(RequestType::GetCurrentContext{}, 60000));
  auto got_second = editor->next_besides_heartbeats();
  ASSERT_TRUE(got_second && got_second->message_type == MessageType::Request);
  EXPECT_NE(got_second->id, got_first->id);
  ASSERT_TRUE(editor->send(response_message(got_second->id, true, "{\"n\":2}")));
  ASSERT_TRUE(editor->send(response_message(got_first->id, true, "{\"n\":1}")));
  ASSERT_TRUE(eventually([&] { return finished(first) && finished(second); }));
  ASSERT_TRUE(first->value->ok() && second->value->ok());
  EXPECT_EQ(text_of(*(**first->value).data), "{\"n\":1}");
  EXPECT_EQ(text_of(*(**second->value).data), "{\"n\":2}");
  EXPECT_TRUE(connected());
}

// A request larger than the socket takes at once is written in part in its own call; the rest
// follows while the editor reads, and a request made meanwhile waits for it and comes after.
TEST_F(Connection, ARequestTheSocketTakesOnlyInPartIsFinishedBeforeTheNext) {
  listen();
  auto editor = connect_editor();
  ASSERT_TRUE(editor->next_is_heartbeat());
  const asio::any_io_executor strand = *server->transport->link_executor();
  const std::size_t large = 4 * 1024 * 1024;
  auto big = testing::start(strand, server->send_request(python_of_message_size(large), 60000));
  auto small = testing::start(strand, server->send_request(RequestType::GetCurrentContext{}, 60000));
  auto got_big = editor->next_besides_heartbeats();
  auto got_small = editor->next_besides_heartbeats();
  ASSERT_TRUE(got_big && got_small);
  EXPECT_EQ(got_big->encoded_size(), large);
  EXPECT_EQ(got_small->encoded_size(), IPCMessage::new_request(RequestType::GetCurrentContext{})->encoded_size());
  ASSERT_TRUE(editor->send(response_message(got_big->id, true, "{}")));
  ASSERT_TRUE(editor->send(response_message(got_small->id, true, "{}")));
  ASSERT_TRUE(eventually([&] { return finished(big) && finished(small); }));
  EXPECT_EQ(failure_of(big), "(answered)");
  EXPECT_EQ(failure_of(small), "(answered)");
  EXPECT_TRUE(connected());
}

TEST_F(Connection, StopAndReconnectLeaveTheEarlierHeartbeatTickNoEffect) {
  listen();
  auto first = connect_editor();
  const auto first_at = clock.now();
  ASSERT_TRUE(first->next_is_heartbeat());  // the first connection's next tick is due at 10 s
  end_round();
  EXPECT_TRUE(first->ended()) << "stop closes the connection";
  EXPECT_FALSE(std::filesystem::exists(socket_path())) << "stop removes the listener";

  listen();
  auto second = connect_editor();
  const auto connected_at = clock.now();  // stop's pause later: its ticks fall after the first's
  ASSERT_TRUE(second->next_is_heartbeat());
  auto request = start(server->send_request(RequestType::GetCurrentContext{}, 600000));
  auto asked = second->next_besides_heartbeats();
  ASSERT_TRUE(asked);

  clock.advance(first_at + 10s - clock.now());  // the first connection's tick time
  EXPECT_TRUE(second->quiet_for(50ms)) << "no heartbeat of the first connection's tasks";
  EXPECT_TRUE(connected());
  EXPECT_FALSE(finished(request));

  tick(connected_at + 10s - clock.now());
  EXPECT_TRUE(second->next_is_heartbeat());
  EXPECT_TRUE(second->quiet_for(50ms)) << "exactly one heartbeat per tick";
  EXPECT_TRUE(connected());
  ASSERT_TRUE(second->send(response_message(asked->id, true, "{}")));
  ASSERT_TRUE(eventually([&] { return finished(request); }));
  EXPECT_EQ(failure_of(request), "(answered)");
}

TEST_F(Connection, ADisconnectedRoundsWriterAndHeartbeatDoNotActOnTheNextConnection) {
  // The session's path when the editor answers nothing: the halves are dropped, running stays.
  listen();
  auto first = connect_editor();
  ASSERT_TRUE(first->next_is_heartbeat());
  EXPECT_TRUE(server->is_connected());
  run(server->disconnect());
  EXPECT_TRUE(first->ended());
  EXPECT_FALSE(server->is_connected());
  EXPECT_FALSE(server->transport->connected.load());
  EXPECT_TRUE(server->transport->listening()) << "the listener stays for the next accept";

  clock.advance(5s);
  run(server->reset_for_session());
  listen();
  auto second = connect_editor();  // ticks at 5, 15, 25; the earlier tasks' at 10, 20
  ASSERT_TRUE(second->next_is_heartbeat());
  auto request = start(server->send_request(RequestType::GetCurrentContext{}, 600000));
  auto asked = second->next_besides_heartbeats();
  ASSERT_TRUE(asked);

  clock.advance(5s);
  EXPECT_TRUE(second->quiet_for(50ms));
  EXPECT_TRUE(connected());
  EXPECT_FALSE(finished(request));
  tick(5s);
  EXPECT_TRUE(second->next_is_heartbeat());
  EXPECT_TRUE(second->quiet_for(50ms));
  EXPECT_TRUE(connected());
  ASSERT_TRUE(second->send(response_message(asked->id, true, "{}")));
  ASSERT_TRUE(eventually([&] { return finished(request); }));
  EXPECT_EQ(failure_of(request), "(answered)");
}

TEST_F(Connection, StopFailsExecutionWaitersAndLeavesRequestsForTheNextReset) {
  listen();
  auto editor = connect_editor();
  auto request = start(server->send_request(RequestType::GetCurrentContext{}, 600000));
  auto execution = start(server->pending_executions->wait("exec-1", 600000));
  ASSERT_TRUE(editor->next_besides_heartbeats());
  ASSERT_TRUE(eventually([&] { return execution_waiters() == 1; }));
  run_advancing(server->stop());
  EXPECT_FALSE(connected());
  EXPECT_FALSE(server->running->load());
  ASSERT_TRUE(finished(execution));
  EXPECT_EQ(failure_of(execution), "SERVER_STOPPED");
  EXPECT_FALSE(finished(request));
  run(server->reset_for_session());
  ASSERT_TRUE(eventually([&] { return finished(request); }));
  EXPECT_EQ(failure_of(request), "SESSION_RESET");
}

TEST_F(Connection, TheListenerIsMadeOnceAndASecondOwnerOfTheNameIsRefused) {
  listen();
  struct stat before {};
  ASSERT_EQ(::lstat(socket_path().c_str(), &before), 0);
  listen();
  struct stat after {};
  ASSERT_EQ(::lstat(socket_path().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "a second start creates nothing";
  EXPECT_TRUE(server->transport->listening());

  IPCServer other("drovelith_bridge", clock);
  auto refused = run(other.start_async());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), IPCError(IPCError::ConnectionFailed{"Failed to create listener: " + os_text(EADDRINUSE)}));
  EXPECT_FALSE(other.transport->listening());
}

// The platform's listener, noting the thread each start runs on.
class ThreadNotingListener final : public PipeListener {
 public:
  ThreadNotingListener(std::unique_ptr<PipeListener> real, std::vector<std::thread::id>* started_on, std::mutex* mu)
      : real_(std::move(real)), started_on_(started_on), mu_(mu) {}
  Result<void, ListenerError> start(std::string_view pipe_name) override {
    {
      std::lock_guard lk(*mu_);
      started_on_->push_back(std::this_thread::get_id());
    }
    return real_->start(pipe_name);
  }
  asio::awaitable<Result<std::shared_ptr<PipeConnection>, ListenerError>> accept() override { return real_->accept(); }
  void stop() override { real_->stop(); }
  bool is_started() const override { return real_->is_started(); }

 private:
  std::unique_ptr<PipeListener> real_;
  std::vector<std::thread::id>* started_on_;
  std::mutex* mu_;
};

// Making the listener waits for the disk and the network stack (the runtime folder, the probe of
// a stale socket, the bind): that happens on the blocking pool, never on a runtime thread.
TEST_F(Connection, TheListenerIsMadeOffTheRuntimeThreads) {
  std::mutex mu;
  std::vector<std::thread::id> started_on;
  PipeTransport transport("drovelith_bridge", clock, [&](const PipeOptions& options) -> std::unique_ptr<PipeListener> {
    return std::make_unique<ThreadNotingListener>(PipeTransport::platform_listeners()(options), &started_on, &mu);
  });
  auto started = run(transport.start());
  ASSERT_TRUE(started.ok()) << started.error().debug();
  EXPECT_TRUE(transport.listening());
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(started_on.size(), 1u);
    for (const auto& runtime : pool) EXPECT_NE(started_on[0], runtime.get_id());
  }
  // The listener made there serves as any other.
  RawEditor editor(socket_path());
  EXPECT_TRUE(editor.connected());
  run_advancing(transport.stop());
  EXPECT_FALSE(transport.listening());
}

TEST_F(Connection, AcceptAndStartFailuresCarryTheirTexts) {
  auto not_started = run(server->accept_connection());
  ASSERT_FALSE(not_started.ok());
  EXPECT_EQ(not_started.error(), IPCError(IPCError::ConnectionFailed{"Listener not started"}));

  IPCServer bad("bad/name", clock);
  auto invalid = run(bad.start_async());
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error(), IPCError(IPCError::ConnectionFailed{"Invalid name: name contains a path separator"}));

  // Stop ends an accept that waits, frees the name, and the next start takes it again.
  listen();
  auto waiting = start(server->accept_connection());
  EXPECT_FALSE(eventually([&] { return finished(waiting); }, 50ms));
  run_advancing(server->stop());
  ASSERT_TRUE(eventually([&] { return finished(waiting); }));
  ASSERT_FALSE(waiting->value->ok());
  const auto* failed = waiting->value->error().get_if<IPCError::ConnectionFailed>();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->message.rfind("Accept failed: ", 0), 0u) << failed->message;
  EXPECT_FALSE(server->transport->listening());
  listen();
}

TEST_F(Connection, APeerOfAnotherUserIsRefusedAndAcceptingGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the foreign client is a child that switches to uid 65534";
  listen();
  // Loosen the modes after the start, so that the foreign client gets as far as the peer check.
  ASSERT_EQ(::chmod(dir.root().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(dir.runtime().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(socket_path().c_str(), 0666), 0);

  auto accepted = start(server->accept_connection());
  const std::string path = socket_path();
  const pid_t child = drovelith::testing::connect_as_other_user(path);
  ASSERT_GE(child, 0);
  int status = 0;
  ASSERT_TRUE(eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the foreign client must be closed at once";
  EXPECT_FALSE(finished(accepted));
  EXPECT_FALSE(connected());

  RawEditor own(path);
  ASSERT_TRUE(own.connected());
  ASSERT_TRUE(eventually([&] { return finished(accepted); }));
  EXPECT_TRUE(accepted->value->ok());
  EXPECT_TRUE(connected());
}

// The transport's own texts, without the tasks: the reader task turns each of them into a lost
// connection.
TEST_F(Connection, TheTransportNamesEachWayAReceiveEnds) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool end;
    IPCError error;
  } cases[] = {
      {"end between frames", {}, true, IPCError::ConnectionFailed{"Connection closed"}},
      {"end inside a frame", {0, 0, 0, 10, 1}, true, IPCError::ConnectionFailed{"Receive error: bytes remaining on stream"}},
      {"end inside the length field", {0, 0, 0}, true,
       IPCError::ConnectionFailed{"Receive error: bytes remaining on stream"}},
      {"frame over the limit", {0, 0x80, 0, 1}, false, IPCError::ConnectionFailed{"Receive error: frame size too big"}},
  };
  listen();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto accepted = start(server->accept_connection());
    RawEditor editor(socket_path());
    ASSERT_TRUE(eventually([&] { return finished(accepted); }));
    EXPECT_TRUE(server->transport->connected.load());
    auto nothing = start(server->transport->receive(100));
    ASSERT_TRUE(eventually([&] {
      clock.advance(100ms);
      return finished(nothing);
    }));
    EXPECT_EQ(nothing->value->error(), IPCError(IPCError::ReceiveTimeout{})) << "with nothing there it ends at its limit";
    ASSERT_TRUE(editor.send(event_message(EventType::ConfigUpdated{"before"})));
    auto first = run(server->transport->receive(100));
    ASSERT_TRUE(first.ok()) << first.error().debug();
    if (!c.bytes.empty()) {
      ASSERT_TRUE(editor.send_bytes(c.bytes));
    }
    if (c.end) editor.shutdown_write();
    auto failed = run(server->transport->receive(100));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), c.error);
    EXPECT_FALSE(server->transport->connected.load());
    run(server->transport->disconnect());
    EXPECT_EQ(run(server->transport->receive(100)).error(), IPCError(IPCError::NotConnected{}));
  }

  // A frame that is not a message.
  auto accepted = start(server->accept_connection());
  RawEditor editor(socket_path());
  ASSERT_TRUE(eventually([&] { return finished(accepted); }));
  std::vector<std::uint8_t> bad = event_message(EventType::ConfigUpdated{"x"}).encode();
  bad[8 + 36] = 3;
  ASSERT_TRUE(editor.send_bytes(drovelith::testing::frame_bytes(bad)));
  auto undecodable = run(server->transport->receive(100));
  ASSERT_FALSE(undecodable.ok());
  EXPECT_TRUE(undecodable.error().get_if<IPCError::SerializationError>()) << undecodable.error().debug();

  // A message too long for a frame is refused before anything is written.
  EventType::SelectionChanged huge;
  huge.editor_mode = std::string(kMaxFrameLength, 'x');
  auto too_long = run(server->transport->send(event_message(huge)));
  ASSERT_FALSE(too_long.ok());
  EXPECT_TRUE(too_long.error().get_if<IPCError::SerializationError>()) << too_long.error().debug();
  EXPECT_TRUE(server->transport->connected.load());
  EXPECT_TRUE(editor.quiet_for(20ms));
  ASSERT_TRUE(run(server->transport->send(event_message(EventType::ConfigUpdated{"after"}))).ok());
  EXPECT_TRUE(editor.next());
}

// The reason a second editor is given: the event, and a clean end of the stream after it (not a
// reset), while the manual clock moves on in steps of 100 ms.
class SecondEditor : public BridgeFixture {
 protected:
  // Whether `editor` is told the bridge is taken and its stream then ends cleanly.
  bool refused(RawEditor& editor) {
    auto told = editor.next(5s);
    if (!told) return false;
    auto event = EventType::from_binary(told->payload);
    EXPECT_TRUE(event.ok());
    if (!event) return false;
    EXPECT_EQ(*event, EventType(EventType::VersionCheckResult{false, std::nullopt, std::string(kBridgeBusyText)}));
    return ends_cleanly(editor);
  }
  bool ends_cleanly(RawEditor& editor) {
    std::uint8_t byte = 0;
    bool clean = false;
    int polls = 0;
    const bool ended = eventually([&] {
      const ssize_t k = ::recv(editor.fd(), &byte, 1, MSG_DONTWAIT);
      if (k == 0) clean = true;
      if (k >= 0 || errno != EAGAIN) return true;
      // Slowly enough for the server's reads to keep pace with its clock.
      if (++polls % 20 == 0) clock.advance(100ms);
      return false;
    });
    return ended && clean;
  }
  static bool is_refusal(const IPCMessage& m) {
    auto event = EventType::from_binary(m.payload);
    const auto* result = event ? event->get_if<EventType::VersionCheckResult>() : nullptr;
    return result && result->message == kBridgeBusyText;
  }
  // Whether `editor` is served: its heartbeat comes (with the answer to its version check
  // before or after it).
  static bool served(RawEditor& editor) {
    for (int i = 0; i < 2; ++i) {
      auto m = editor.next(5s);
      if (!m || is_refusal(*m)) return false;
      if (RawEditor::is_heartbeat(*m)) return true;
    }
    return false;
  }
  // The next request the server sends `editor`, past heartbeats and version answers.
  static std::optional<IPCMessage> next_request(RawEditor& editor) {
    for (;;) {
      auto m = editor.next(5s);
      if (!m || m->message_type == MessageType::Request) return m;
    }
  }
  // A plug-in's first words.
  static bool say_version(RawEditor& editor) { return editor.send(event_message(EventType::VersionCheck{"0.1.0"})); }
};

TEST_F(SecondEditor, OneThatComesWhileAnotherIsServedIsRefusedAtOnceWithTheReason) {
  listen();
  auto first = connect_editor();
  ASSERT_TRUE(first->next_is_heartbeat());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    RawEditor second(socket_path());
    ASSERT_TRUE(second.connected());
    ASSERT_TRUE(say_version(second));
    EXPECT_TRUE(refused(second));
  }
  // The editor that was there is served as before.
  EXPECT_TRUE(connected());
  auto request = start(server->send_request(RequestType::GetCurrentContext{}, 600000));
  auto asked = first->next_besides_heartbeats();
  ASSERT_TRUE(asked);
  ASSERT_TRUE(first->send(response_message(asked->id, true, "{}")));
  ASSERT_TRUE(eventually([&] { return finished(request); }));
  EXPECT_EQ(failure_of(request), "(answered)");
  EXPECT_EQ(server->transport->held_clients(), 0u);
}

TEST_F(SecondEditor, OneThatComesAfterTheServedOneLeftIsHeldAndServedByTheNextRound) {
  struct Case {
    const char* name;
    bool link_lost_by_transport;  // the editor closed its end; else the server gave up on it
  } cases[] = {{"the editor closed the pipe", true}, {"the editor stopped answering", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    listen();
    auto first = connect_editor();
    ASSERT_TRUE(first->next_is_heartbeat());
    if (c.link_lost_by_transport) {
      first.reset();
      ASSERT_TRUE(eventually([&] { return !connected(); }));
    } else {
      tick(10s);
      tick(10s);  // the 20-s tick: no acknowledgement for more than 15 s
      ASSERT_FALSE(connected());
    }
    RawEditor second(socket_path());
    ASSERT_TRUE(second.connected());
    ASSERT_TRUE(say_version(second));
    ASSERT_TRUE(eventually([&] { return server->transport->held_clients() == 1; }));
    EXPECT_TRUE(second.quiet_for(20ms));
    // A third one while the second waits is refused at once.
    RawEditor third(socket_path());
    ASSERT_TRUE(say_version(third));
    EXPECT_TRUE(refused(third));

    end_round();  // the round of the first one ends; the held client stays
    EXPECT_EQ(server->transport->held_clients(), 1u);
    listen();
    auto accepted = run(server->accept_connection());
    ASSERT_TRUE(accepted.ok()) << accepted.error().debug();
    run(server->start_tasks());
    EXPECT_EQ(server->transport->held_clients(), 0u);
    ASSERT_TRUE(served(second)) << "the held editor is served";
    auto request = start(server->send_request(RequestType::GetCurrentContext{}, 600000));
    auto asked = next_request(second);
    ASSERT_TRUE(asked);
    ASSERT_TRUE(second.send(response_message(asked->id, true, "{}")));
    ASSERT_TRUE(eventually([&] { return finished(request); }));
    EXPECT_EQ(failure_of(request), "(answered)");
    end_round();
    EXPECT_TRUE(second.ended());
  }
}

TEST_F(SecondEditor, AHeldOneThatNoRoundTakesIsRefusedAfterTenSeconds) {
  listen();
  auto first = connect_editor();
  ASSERT_TRUE(first->next_is_heartbeat());
  run(server->transport->disconnect());  // the link is gone, the listener stays, nobody accepts
  first.reset();
  RawEditor second(socket_path());
  ASSERT_TRUE(say_version(second));
  ASSERT_TRUE(eventually([&] { return server->transport->held_clients() == 1; }));
  clock.advance(kHeldClientLimit - 1ms);
  EXPECT_TRUE(second.quiet_for(20ms));
  clock.advance(1ms);
  EXPECT_TRUE(refused(second));
  EXPECT_EQ(server->transport->held_clients(), 0u);
}

TEST_F(SecondEditor, TwoAtOnceBeforeTheAcceptGetOneServedAndOneRefused) {
  listen();
  RawEditor a(socket_path());
  RawEditor b(socket_path());
  ASSERT_TRUE(say_version(a));
  ASSERT_TRUE(say_version(b));
  ASSERT_TRUE(eventually([&] { return server->transport->held_clients() == 1; }));
  auto accepted = run(server->accept_connection());
  ASSERT_TRUE(accepted.ok());
  run(server->start_tasks());
  // Which of the two came first is the system's choice; the other is told why.
  auto got_a = a.next(5s);
  auto got_b = b.next(5s);
  ASSERT_TRUE(got_a && got_b);
  ASSERT_NE(is_refusal(*got_a), is_refusal(*got_b));
  RawEditor& other = is_refusal(*got_a) ? a : b;
  EXPECT_TRUE(ends_cleanly(other));
  EXPECT_TRUE(connected());
}

// The one case on the system clock: the refusal of an old plug-in comes at least 1 s after its
// version check.
class RealTimeConnection : public BridgeFixture {
 protected:
  RealTimeConnection() : BridgeFixture(true) {}
};

TEST_F(RealTimeConnection, AnOldPluginIsRefusedNoSoonerThanASecondAfterItsVersionCheck) {
  listen();
  auto editor = connect_editor();
  ASSERT_TRUE(editor->next_is_heartbeat());
  auto request = start(server->send_request(RequestType::GetCurrentContext{}, 60000));
  ASSERT_TRUE(editor->next_besides_heartbeats());
  const auto sent_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(editor->send(event_message(EventType::VersionCheck{"0.0.9"})));
  auto reply = editor->next_besides_heartbeats();
  ASSERT_TRUE(reply);
  EXPECT_EQ(EventType::from_binary(reply->payload).value(),
            EventType(EventType::VersionCheckResult{false, "0.1.0", std::nullopt}));
  ASSERT_TRUE(eventually([&] { return !connected(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - sent_at, 1s);
  ASSERT_TRUE(eventually([&] { return finished(request); }));
  EXPECT_EQ(failure_of(request), "VERSION_INCOMPATIBLE");
}

}  // namespace
}  // namespace drovelith::ipc
