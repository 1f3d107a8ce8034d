// IPCServer and IPCSender against an in-process fake of the connection, with a manual clock for
// every time limit and sweep; each scenario runs with one and with four runtime threads.
#include "drovelith/ipc/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/bridge_test_support.hpp"
#include "drovelith/ipc/frame.hpp"
#include "drovelith/ipc/waiter.hpp"

namespace drovelith::ipc {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using SendResult = Result<ResponsePayload, IPCError>;

// The two ways to make an exchange: on the server (under its mutex) or through a sender handle.
enum class Form { server, sender };
constexpr Form kForms[] = {Form::server, Form::sender};

asio::awaitable<SendResult> send(IPCServer& server, Form form, RequestType request, std::uint32_t timeout_ms) {
  if (form == Form::server) return server.send_request(std::move(request), timeout_ms);
  return server.sender().send_request(std::move(request), timeout_ms);
}

bool is_timeout(const SendResult& r) { return !r.ok() && r.error().get_if<IPCError::ReceiveTimeout>(); }

std::string failure_text(const SendResult& r) {
  if (r.ok()) return "(an answer)";
  if (const auto* f = r.error().get_if<IPCError::ConnectionFailed>()) return f->message;
  return r.error().debug();
}

FakeEditor::Reply no_answer() {
  return [](const IPCMessage&, const RequestType&) { return std::optional<ResponsePayload>(); };
}

// An ExecutePythonCode request whose message encodes to exactly `message_size` bytes.
RequestType python_of_message_size(std::size_t message_size) {
  const std::size_t empty = RequestType(RequestType::ExecutePythonCode{"", 30, ""}).encoded_size();
  const std::size_t id_length = 36;
  return RequestType::ExecutePythonCode{std::string(message_size - kMessageFixedSize - id_length - empty, 'x'), 30,
                                        ""};
}

class ServerTest : public ::testing::TestWithParam<int> {
 protected:
  ManualSteadyClock clock_;
};

TEST(IPCServer, StartsIdle) {
  ManualSteadyClock clock;
  IPCServer server("drovelith_bridge", clock);
  EXPECT_EQ(server.transport->pipe_name, "drovelith_bridge");
  EXPECT_FALSE(server.transport->connected.load());
  EXPECT_EQ(server.min_version, "0.1.0");
  EXPECT_EQ(server.outgoing_tx.capacity(), 100u);
  EXPECT_FALSE(server.connected->load());
  EXPECT_FALSE(server.running->load());
  {
    auto ack = server.last_heartbeat_ack->try_read();
    ASSERT_TRUE(ack.ok());
    EXPECT_EQ(**ack, clock.now());
  }
  EXPECT_EQ(server.broadcast_tx.receiver_count(), 0u);
}

TEST(ResponsePayload, DataText) {
  const auto with = [](std::vector<std::uint8_t> bytes) {
    return ResponsePayload{"id", true, std::move(bytes), std::nullopt, true};
  };
  const ResponsePayload absent{"id", false, std::nullopt, "boom", true};
  auto none = absent.data_text();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  auto json = with({'{', '}'}).data_text();
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json, std::optional<std::string>("{}"));

  struct Bad {
    std::vector<std::uint8_t> bytes;
    std::string error;
  } bad[] = {
      {{0xFF}, "UTF-8 decode error: invalid utf-8 sequence of 1 bytes from index 0"},
      {{'o', 'k', 0xE4, 0xB8}, "UTF-8 decode error: incomplete utf-8 byte sequence from index 2"},
  };
  for (const Bad& b : bad) {
    auto text = with(b.bytes).data_text();
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), b.error);
  }
}

TEST_P(ServerTest, TheTimeLimitIsTheGivenMillisecondsAndZeroMeansThirtySeconds) {
  struct Case {
    std::uint32_t timeout_ms;
    SteadyClock::duration limit;
  };
  const Case cases[] = {
      {0, 30s},
      {1500, 1500ms},
      {std::numeric_limits<std::uint32_t>::max(), 4294967s + 295ms},
  };
  run_scenario(GetParam(), [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    IPCServer server("drovelith_bridge", clock_);
    server.connected->store(true);
    start_editor(ex, server, no_answer());
    int n = 0;
    for (const Case& c : cases) {
      auto op = start(ex, send(server, kForms[n++ % 2], RequestType::GetCurrentContext{}, c.timeout_ms));
      co_await until([&] { return clock_.pending_alarms() == 1; }, "the exchange to wait");
      co_await advance_when_idle(clock_, ex, c.limit - 1ns);
      co_await until_idle(ex);
      EXPECT_FALSE(finished(op)) << c.timeout_ms;
      co_await advance_when_idle(clock_, ex, 1ns);
      co_await until_done(op);
      EXPECT_TRUE(is_timeout(*op->value)) << c.timeout_ms;
      EXPECT_EQ(co_await server.pending_requests->size(), 0u) << "the key is removed on time-out";
    }
  });
}

TEST_P(ServerTest, NotConnectedBuildsRegistersAndQueuesNothing) {
  run_scenario(GetParam(), [&](asio::any_io_executor) -> asio::awaitable<void> {
    IPCServer server("drovelith_bridge", clock_);
    for (Form form : kForms) {
      auto r = co_await send(server, form, RequestType::GetCurrentContext{}, 1000);
      CO_ASSERT_TRUE(!r.ok());
      EXPECT_TRUE(r.error().get_if<IPCError::NotConnected>());
      EXPECT_EQ(r.error().to_string(), "管道未连接");
    }
    EXPECT_EQ(co_await server.pending_requests->size(), 0u);
    auto rx = server.outgoing_rx->try_lock();
    CO_ASSERT_TRUE(rx.ok());
    EXPECT_EQ((*rx)->size(), 0u);
  });
}

TEST_P(ServerTest, TheEditorsAnswerComesBackUnchangedWhateverItsSuccess) {
  run_scenario(GetParam(), [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    IPCServer server("drovelith_bridge", clock_);
    server.connected->store(true);
    auto editor = start_editor(ex, server, [](const IPCMessage& m, const RequestType& r) {
      if (r.get_if<RequestType::ExecuteCommand>()) {
        return std::optional(answer_to(m, false, std::nullopt, "Unknown command: frobnicate"));
      }
      return std::optional(answer_to(m, true, "{\"editorMode\":\"Blueprint\"}", std::nullopt));
    });
    std::size_t seen = 0;
    for (Form form : kForms) {
      const RequestType command = RequestType::ExecuteCommand{"frobnicate", "{\"level\":2}"};
      auto failed = co_await send(server, form, command, 5000);
      CO_ASSERT_TRUE(failed.ok());
      const IPCMessage sent = editor->seen(seen++);
      EXPECT_EQ(sent.message_type, MessageType::Request);
      EXPECT_EQ(RequestType::from_binary(sent.payload).value(), command);
      EXPECT_EQ(*failed, answer_to(sent, false, std::nullopt, "Unknown command: frobnicate"));

      auto context = co_await send(server, form, RequestType::GetCurrentContext{}, 5000);
      CO_ASSERT_TRUE(context.ok());
      EXPECT_EQ(context->request_id, editor->seen(seen++).id);
      EXPECT_EQ(context->data_text().value(), std::optional<std::string>("{\"editorMode\":\"Blueprint\"}"));
    }
    EXPECT_EQ(co_await server.pending_requests->size(), 0u);
  });
}

TEST_P(ServerTest, AResetAnswersEveryWaitingRequestWithSessionReset) {
  run_scenario(GetParam(), [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    IPCServer server("drovelith_bridge", clock_);
    server.connected->store(true);
    auto editor = start_editor(ex, server, no_answer());
    auto a = start(ex, send(server, Form::server, RequestType::GetCurrentContext{}, 10000));
    auto b = start(ex, send(server, Form::sender, RequestType::SearchUESkills{"spawn actor", 5}, 10000));
    co_await until([&] { return clock_.pending_alarms() == 2 && editor->seen_count() == 2; }, "both exchanges");
    co_await advance_when_idle(clock_, ex, 3s);

    co_await server.reset_for_session();
    co_await until_done(a);
    co_await until_done(b);
    std::vector<std::string> ids = {editor->seen(0).id, editor->seen(1).id};
    for (const auto& op : {a, b}) {
      CO_ASSERT_TRUE(op->value->ok());
      const ResponsePayload& r = **op->value;
      EXPECT_NE(std::find(ids.begin(), ids.end(), r.request_id), ids.end());
      EXPECT_FALSE(r.success);
      EXPECT_FALSE(r.data.has_value());
      EXPECT_EQ(r.error, "SESSION_RESET");
      EXPECT_TRUE(r.reply_flag);
    }
    EXPECT_NE((**a->value).request_id, (**b->value).request_id);
    EXPECT_EQ(co_await server.pending_requests->size(), 0u);
    auto ack = co_await server.last_heartbeat_ack->async_read();
    CO_ASSERT_TRUE(ack.ok());
    EXPECT_EQ(**ack, clock_.now());
  });
}

TEST_P(ServerTest, AnAnswerAfterTheTimeLimitFindsNoWaiterAndIsDropped) {
  run_scenario(GetParam(), [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    IPCServer server("drovelith_bridge", clock_);
    server.connected->store(true);
    auto editor = start_editor(ex, server, no_answer());
    auto op = start(ex, send(server, Form::server, RequestType::GetCurrentContext{}, 1500));
    co_await until([&] { return clock_.pending_alarms() == 1 && editor->seen_count() == 1; }, "the exchange");
    co_await advance_when_idle(clock_, ex, 1500ms);
    co_await until_done(op);
    EXPECT_TRUE(is_timeout(*op->value));
    co_await advance_when_idle(clock_, ex, 1ms);
    const ResponsePayload late = answer_to(editor->seen(0), true, "{}", std::nullopt);
    EXPECT_FALSE(co_await server.pending_requests->complete(late));
    EXPECT_EQ(co_await server.pending_requests->size(), 0u);
  });
}

TEST_P(ServerTest, ASweepJustBeforeTheOwnTimerGivesResponseChannelClosed) {
  run_scenario(GetParam(), [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    IPCServer server("drovelith_bridge", clock_);
    server.connected->store(true);
    // No writer: fill the queue so that the exchange registers, then waits 1 ms for room.
    for (std::size_t i = 0; i < kOutgoingQueueCapacity; ++i) {
      CO_ASSERT_TRUE(server.outgoing_tx.try_send(IPCMessage::new_request(RequestType::GetCurrentContext{}).value()).ok());
    }
    auto op = start(ex, send(server, Form::sender, RequestType::GetCurrentContext{}, 1500));
    co_await until([&] { return server.outgoing_tx.waiter_count() == 1; }, "the exchange to wait for room");
    EXPECT_EQ(co_await server.pending_requests->size(), 1u);
    co_await advance_when_idle(clock_, ex, 1ms);
    {
      auto rx = server.outgoing_rx->try_lock();
      CO_ASSERT_TRUE(rx.ok());
      CO_ASSERT_TRUE((*rx)->try_receive().ok());
    }
    co_await until([&] { return clock_.pending_alarms() == 1; }, "the exchange to wait for its answer");

    co_await advance_when_idle(clock_, ex, 1499ms);  // registered 1500 ms ago; its own timer is 1 ms away
    co_await server.pending_requests->remove_expired();
    co_await until_done(op);
    EXPECT_EQ(failure_text(*op->value), "Response channel closed");
    EXPECT_EQ(co_await server.pending_requests->size(), 0u);
  });
}

TEST_P(ServerTest, AClosedQueueGivesOutgoingChannelClosedAndLeavesTheEntryForTheSweep) {
  run_scenario(GetParam(), [&](asio::any_io_executor) -> asio::awaitable<void> {
    IPCServer server("drovelith_bridge", clock_);
    server.connected->store(true);
    server.outgoing_rx.reset();  // the receiving end is gone
    for (Form form : kForms) {
      auto r = co_await send(server, form, RequestType::GetCurrentContext{}, 0);
      EXPECT_EQ(failure_text(r), "Outgoing channel closed");
    }
    EXPECT_EQ(co_await server.pending_requests->size(), 2u);
    clock_.advance(30s);
    co_await server.pending_requests->remove_expired();
    EXPECT_EQ(co_await server.pending_requests->size(), 0u);
  });
}

TEST_P(ServerTest, ARequestTooLargeForAFrameIsRefusedForItsCallerAlone) {
  run_scenario(GetParam(), [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    IPCServer server("drovelith_bridge", clock_);
    server.connected->store(true);
    // Context requests are held unanswered; Python runs are answered at once.
    auto editor = start_editor(ex, server, [](const IPCMessage& m, const RequestType& r) {
      if (r.get_if<RequestType::GetCurrentContext>()) return std::optional<ResponsePayload>();
      return std::optional(answer_to(m, true, "{\"executionId\":\"e-1\"}", std::nullopt));
    });
    auto other = start(ex, send(server, Form::server, RequestType::GetCurrentContext{}, 10000));
    co_await until([&] { return editor->seen_count() == 1; }, "the other caller's request");

    std::size_t queued = 1;
    for (Form form : kForms) {
      auto refused = co_await send(server, form, python_of_message_size(kMaxFrameLength + 1), 10000);
      CO_ASSERT_TRUE(!refused.ok());
      const auto* e = refused.error().get_if<IPCError::SerializationError>();
      CO_ASSERT_TRUE(e != nullptr);
      EXPECT_EQ(e->error.kind(), CodecErrorKind::SizeLimit);
      EXPECT_EQ(refused.error().to_string(),
                "序列化错误: the encoded message is 8388609 bytes, more than the frame limit of 8388608 bytes");
      EXPECT_EQ(co_await server.pending_requests->size(), 1u) << "only the other caller's entry";
      EXPECT_EQ(editor->seen_count(), queued) << "nothing was queued";

      // A message of exactly the limit still goes out and is answered.
      auto largest = co_await send(server, form, python_of_message_size(kMaxFrameLength), 10000);
      CO_ASSERT_TRUE(largest.ok());
      EXPECT_TRUE(largest->success);
      CO_ASSERT_TRUE(editor->seen_count() == queued + 1);
      EXPECT_EQ(editor->seen(queued).encoded_size(), kMaxFrameLength);
      ++queued;
    }
    EXPECT_TRUE(server.connected->load());
    EXPECT_FALSE(finished(other));
    const ResponsePayload answer = answer_to(editor->seen(0), true, "{}", std::nullopt);
    CO_ASSERT_TRUE(co_await server.pending_requests->complete(answer));
    co_await until_done(other);
    CO_ASSERT_TRUE(other->value->ok());
    EXPECT_TRUE((**other->value).success);
  });
}

TEST_P(ServerTest, ServerStoppedFailsExecutionWaitsButLeavesRequests) {
  run_scenario(GetParam(), [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    IPCServer server("drovelith_bridge", clock_);
    server.connected->store(true);
    auto editor = start_editor(ex, server, no_answer());
    auto request = start(ex, send(server, Form::server, RequestType::GetCurrentContext{}, 10000));
    auto execution = start(ex, wait_for_execution(server, "exec-1", 10000));
    co_await until([&] { return clock_.pending_alarms() == 2 && editor->seen_count() == 1; }, "both waits");

    co_await server.pending_executions->fail_all(std::string(reason::kServerStopped));
    co_await until_done(execution);
    CO_ASSERT_TRUE(execution->value->ok());
    const ExecutionOutcome stopped{false, std::nullopt, "SERVER_STOPPED"};
    EXPECT_EQ(**execution->value, stopped);
    co_await settle();
    EXPECT_FALSE(finished(request));
    EXPECT_EQ(co_await server.pending_requests->size(), 1u);

    const ResponsePayload answer = answer_to(editor->seen(0), true, "{}", std::nullopt);
    CO_ASSERT_TRUE(co_await server.pending_requests->complete(answer));
    co_await until_done(request);
    CO_ASSERT_TRUE(request->value->ok());
    EXPECT_TRUE((**request->value).success);

    // An execution that finished before anyone waited is there at once, even with no wait.
    const ExecutionOutcome done{true, "done", std::nullopt};
    co_await server.pending_executions->complete("exec-2", done);
    auto early = co_await wait_for_execution(server, "exec-2", 0);
    CO_ASSERT_TRUE(early.ok());
    EXPECT_EQ(early->output, "done");
  });
}

TEST_P(ServerTest, SubscribersSeeOnlyTheirOwnRound) {
  run_scenario(GetParam(), [&](asio::any_io_executor) -> asio::awaitable<void> {
    IPCServer server("drovelith_bridge", clock_);
    auto event = [](std::uint64_t n) { return IPCMessage::new_event(EventType::HeartbeatAck{n}).value(); };
    auto before = server.subscribe();
    server.broadcast_tx.send(event(1));
    auto first = before.try_receive();
    CO_ASSERT_TRUE(first.ok());
    EXPECT_EQ(EventType::from_binary(first->payload).value(), EventType(EventType::HeartbeatAck{1}));

    co_await server.reset_for_session();
    auto after = server.subscribe();
    server.broadcast_tx.send(event(2));
    EXPECT_EQ(before.try_receive().error().error, WaitError::closed);
    auto second = after.try_receive();
    CO_ASSERT_TRUE(second.ok());
    EXPECT_EQ(EventType::from_binary(second->payload).value(), EventType(EventType::HeartbeatAck{2}));

    // A subscriber more than 128 messages behind loses the oldest and is told how many.
    for (std::uint64_t n = 0; n < kBroadcastCapacity + 2; ++n) server.broadcast_tx.send(event(n));
    auto lagged = after.try_receive();
    CO_ASSERT_TRUE(!lagged.ok());
    EXPECT_EQ(lagged.error().error, WaitError::lagged);
    EXPECT_EQ(lagged.error().missed, 2u);
    auto resumed = after.try_receive();
    CO_ASSERT_TRUE(resumed.ok());
    EXPECT_EQ(EventType::from_binary(resumed->payload).value(), EventType(EventType::HeartbeatAck{2}));
  });
}

TEST_P(ServerTest, ManyExchangesAtOnceEachGetTheirOwnAnswer) {
  run_scenario(GetParam(), [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    IPCServer server("drovelith_bridge", clock_);
    server.connected->store(true);
    start_editor(ex, server, [](const IPCMessage& m, const RequestType& r) {
      return std::optional(answer_to(m, true, r.get_if<RequestType::SearchBlueprintNodes>()->query, std::nullopt));
    });
    // More than the queue holds, so some senders wait for room.
    constexpr int kExchanges = 3 * static_cast<int>(kOutgoingQueueCapacity);
    std::vector<std::shared_ptr<Outcome<SendResult>>> ops;
    for (int i = 0; i < kExchanges; ++i) {
      ops.push_back(start(ex, send(server, kForms[i % 2], RequestType::SearchBlueprintNodes{"query " + std::to_string(i), 10}, 0)));
    }
    for (int i = 0; i < kExchanges; ++i) {
      co_await until_done(ops[i]);
      CO_ASSERT_TRUE(ops[i]->value->ok());
      EXPECT_EQ((**ops[i]->value).data_text().value(), "query " + std::to_string(i));
    }
    EXPECT_EQ(co_await server.pending_requests->size(), 0u);
  });
}

TEST_P(ServerTest, ACancelledExchangeReturnsAndRemovesItsEntry) {
  run_scenario(GetParam(), [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    IPCServer server("drovelith_bridge", clock_);
    server.connected->store(true);
    start_editor(ex, server, no_answer());
    // The exchange and the signal share a strand: a cancellation signal is not thread-safe.
    auto strand = asio::make_strand(ex);
    asio::cancellation_signal signal;
    auto out = std::make_shared<Outcome<SendResult>>();
    asio::co_spawn(
        strand,
        [](IPCServer& server, std::shared_ptr<Outcome<SendResult>> out) -> asio::awaitable<void> {
          out->value.emplace(co_await server.send_request(RequestType::GetCurrentContext{}, 10000));
        }(server, out),
        asio::bind_cancellation_slot(signal.slot(), [out](std::exception_ptr e) {
          out->error = e;
          out->done.store(true, std::memory_order_release);
        }));
    co_await until([&] { return clock_.pending_alarms() == 1; }, "the exchange to wait");
    asio::post(strand, [&signal] { signal.emit(asio::cancellation_type::terminal); });
    co_await until_done(out);
    CO_ASSERT_TRUE(out->value.has_value());
    EXPECT_EQ(failure_text(*out->value), "Operation cancelled");
    co_await until_async([&]() -> asio::awaitable<bool> { co_return co_await server.pending_requests->size() == 0; },
                         "the entry to be removed");
  });
}

INSTANTIATE_TEST_SUITE_P(Threads, ServerTest, kThreadCounts);

}  // namespace
}  // namespace drovelith::ipc
