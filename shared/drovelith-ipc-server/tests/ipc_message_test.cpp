#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <variant>

#include "drovelith/ipc/frame.hpp"
#include "drovelith/ipc/frame_decoder.hpp"
#include "drovelith/ipc/ipc_message.hpp"
#include "wire_bytes.hpp"

using namespace drovelith;
using namespace drovelith::ipc;
using namespace wire_bytes;

namespace {

bool is_uuid_v4(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return id[14] == '4' && std::string("89ab").find(id[19]) != std::string::npos;
}

}  // namespace

TEST(IPCMessage, EnvelopeBytesAndSize) {
  const IPCMessage m{"abc", MessageType::Event, Bytes{0x07, 0xEE}, 0x1122334455667788};
  const Bytes expected = W({txt("abc"), u32le(2), u64le(2), Bytes{0x07, 0xEE}, u64le(0x1122334455667788)});
  const Bytes got = m.encode();
  EXPECT_EQ(hex(got), hex(expected));
  EXPECT_EQ(m.encoded_size(), 28u + 3 + 2);
  EXPECT_EQ(got.capacity(), got.size());

  Bytes with_trailer = got;
  with_trailer.insert(with_trailer.end(), {0xFF, 0xFF, 0xFF});  // extra bytes after the timestamp
  auto back = IPCMessage::from_binary(with_trailer);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, m);
}

TEST(IPCMessage, BuildersStampTypeIdAndTime) {
  FixedWallClock clock(std::chrono::system_clock::time_point{} + std::chrono::milliseconds(1'700'000'000'123));
  struct Case {
    const char* name;
    std::function<Result<IPCMessage, CodecError>()> build;
    MessageType type;
    Bytes payload;
  } cases[] = {
      {"request", [&] { return IPCMessage::new_request(RequestType::SearchUESkills{"door", 5}, clock); },
       MessageType::Request, RequestType(RequestType::SearchUESkills{"door", 5}).encode()},
      {"event", [&] { return IPCMessage::new_event(EventType::Heartbeat{42}, clock); }, MessageType::Event,
       EventType(EventType::Heartbeat{42}).encode()},
      {"response", [&] { return IPCMessage::new_response(ResponsePayload::failed("r", "SESSION_RESET"), clock); },
       MessageType::Response, ResponsePayload::failed("r", "SESSION_RESET").encode()},
  };
  for (const Case& c : cases) {
    auto first = c.build();
    auto second = c.build();
    ASSERT_TRUE(first.ok() && second.ok()) << c.name;
    EXPECT_EQ(first->message_type, c.type) << c.name;
    EXPECT_EQ(hex(first->payload), hex(c.payload)) << c.name;
    EXPECT_EQ(first->payload.capacity(), first->payload.size()) << c.name;
    EXPECT_TRUE(is_uuid_v4(first->id)) << first->id;
    // Same millisecond: same timestamp, still a fresh id for every message.
    EXPECT_EQ(first->timestamp, 1'700'000'000'123u) << c.name;
    EXPECT_EQ(second->timestamp, first->timestamp) << c.name;
    EXPECT_NE(second->id, first->id) << c.name;
  }
  // A clock before 1970 stamps 0.
  FixedWallClock early(std::chrono::system_clock::time_point{} - std::chrono::seconds(1));
  auto m = IPCMessage::new_event(EventType::Heartbeat{0}, early);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->timestamp, 0u);
}

// A message goes through the pipe's framing and comes back equal; an empty frame is a valid
// frame but not a message.
TEST(IPCMessage, ThroughFramesAndTheEmptyFrame) {
  auto request = IPCMessage::new_request(RequestType::LoadSkillRules{{"a", "b"}});
  auto response = IPCMessage::new_response(ResponsePayload::succeeded("id", Bytes{'{', '}'}));
  ASSERT_TRUE(request.ok() && response.ok());
  Bytes stream;
  for (const IPCMessage* m : {&*request, &*response}) {
    auto f = encode_frame(m->encode());
    ASSERT_TRUE(f.ok());
    stream.insert(stream.end(), f->begin(), f->end());
  }
  stream.insert(stream.end(), {0, 0, 0, 0});  // the empty frame

  FrameDecoder d;
  d.feed(stream);
  d.finish();
  std::vector<Frame> frames;
  for (;;) {
    auto r = d.next();
    ASSERT_TRUE(r.ok());
    if (!std::holds_alternative<Frame>(*r)) {
      EXPECT_TRUE(std::holds_alternative<EndOfStream>(*r));
      break;
    }
    frames.push_back(std::get<Frame>(std::move(*r)));
  }
  ASSERT_EQ(frames.size(), 3u);
  auto got_request = IPCMessage::from_binary(frames[0]);
  auto got_response = IPCMessage::from_binary(frames[1]);
  ASSERT_TRUE(got_request.ok() && got_response.ok());
  EXPECT_EQ(*got_request, *request);
  EXPECT_EQ(*got_response, *response);

  EXPECT_TRUE(frames[2].empty());
  auto empty = IPCMessage::from_binary(frames[2]);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "io error: unexpected end of file");
}

// A whole frame written at once is byte for byte the frame of the message built the long way,
// in one buffer of exactly its size; and the frame reader's view gives the envelope back.
TEST(IPCMessage, WholeFrameEncodeMatchesTheStepwiseOne) {
  const std::string id = "1b4e28ba-2fa1-4d2b-883f-0016d3cca427";
  const std::uint64_t ts = 1'700'000'000'123;
  const RequestType request = RequestType::ExecuteCommand{"spawn", std::string("{\"n\":1}")};
  const EventType event = EventType::SelectionChanged{"Default", std::nullopt, 2, "Door_1", std::nullopt, std::nullopt,
                                                      std::nullopt, "Door", std::nullopt, 1,
                                                      BlueprintNode{"K2Node_1", "Print", "K2Node_CallFunction"}};
  const ResponsePayload response = ResponsePayload::succeeded("r-1", Bytes{'{', '}'});
  struct Case {
    const char* name;
    Result<Bytes, CodecError> whole;
    IPCMessage stepwise;
  } cases[] = {
      {"request", encode_message_frame(id, request, ts), IPCMessage{id, MessageType::Request, request.encode(), ts}},
      {"event", encode_message_frame(id, event, ts), IPCMessage{id, MessageType::Event, event.encode(), ts}},
      {"response", encode_message_frame(id, response, ts),
       IPCMessage{id, MessageType::Response, response.encode(), ts}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.whole.ok()) << c.name;
    const Bytes expected = encode_frame(c.stepwise.encode()).value();
    EXPECT_EQ(hex(*c.whole), hex(expected)) << c.name;
    EXPECT_EQ(c.whole->capacity(), c.whole->size()) << c.name;

    auto payload = frame_payload(*c.whole);
    ASSERT_TRUE(payload.ok() && payload->has_value()) << c.name;
    auto view = IPCMessageView::from_binary(**payload);
    ASSERT_TRUE(view.ok()) << c.name;
    EXPECT_EQ(IPCMessage::from_view(*view), c.stepwise) << c.name;
    // One byte short of the whole frame is not a frame yet.
    auto partial = frame_payload(std::span(*c.whole).first(c.whole->size() - 1));
    ASSERT_TRUE(partial.ok()) << c.name;
    EXPECT_FALSE(partial->has_value()) << c.name;
  }
}

TEST(IPCMessage, WholeFrameRefusesWhatNoFrameCarries) {
  const std::string id(36, 'a');
  // The message is the frame's limit exactly: accepted; one byte more: refused before allocating.
  const std::size_t fits = kMaxFrameLength - kMessageFixedSize - id.size() - (4 + 8 + 4 + 8);  // code and the rest
  auto largest = encode_message_frame(id, RequestType::ExecutePythonCode{std::string(fits, 'x'), 1, ""}, 0);
  ASSERT_TRUE(largest.ok());
  EXPECT_EQ(largest->size(), kFrameHeaderLength + kMaxFrameLength);
  auto over = encode_message_frame(id, RequestType::ExecutePythonCode{std::string(fits + 1, 'x'), 1, ""}, 0);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind(), CodecErrorKind::SizeLimit);

  // A reader's length field above the limit is refused however few bytes follow it.
  auto refused = frame_payload(Bytes{0x00, 0x80, 0x00, 0x01});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "frame size too big");
}
