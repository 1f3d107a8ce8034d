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

// A frame's length field.
Bytes u32be(std::uint32_t v) {
  return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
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

// Ids and payloads either side of what a message keeps inside itself: every length encodes to the
// same frame as the writer's stepwise encoding and decodes back whole, and copies, moves and
// assignments between a kept-inside and a heap value leave each side as it should be.
TEST(IPCMessage, IdsAndPayloadsOfEveryLengthAroundTheInlineSize) {
  const std::size_t id_lengths[] = {0, 1, 15, 16, 17, 32, 35, MessageId::kInline, MessageId::kInline + 1, 200};
  const std::size_t payload_lengths[] = {0, 1, 3, 8, 16, 33, 47, PayloadBytes::kInline, PayloadBytes::kInline + 1,
                                         65, 3000};
  for (std::size_t il : id_lengths) {
    for (std::size_t pl : payload_lengths) {
      const std::string id(il, 'i');
      Bytes bytes(pl);
      for (std::size_t i = 0; i < pl; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
      const std::string name = std::to_string(il) + "/" + std::to_string(pl);
      const IPCMessage m{id, MessageType::Response, PayloadBytes(std::span<const std::uint8_t>(bytes)), 9};
      EXPECT_EQ(m.id, id) << name;
      EXPECT_EQ(m.payload, bytes) << name;

      auto frame = m.encode_frame();
      ASSERT_TRUE(frame.ok()) << name;
      const Bytes expected = W({u32be(static_cast<std::uint32_t>(28 + il + pl)), txt(id), u32le(1), u64le(pl), bytes,
                                u64le(9)});
      EXPECT_EQ(hex(Bytes(frame->begin(), frame->end())), hex(expected)) << name;
      EXPECT_EQ(frame->capacity(), frame->size()) << name;
      auto back = IPCMessage::from_binary(std::span(*frame).subspan(kFrameHeaderLength));
      ASSERT_TRUE(back.ok()) << name;
      EXPECT_EQ(*back, m) << name;

      IPCMessage copy = *back;
      EXPECT_EQ(copy, m) << name;
      IPCMessage moved = std::move(copy);
      EXPECT_EQ(moved, m) << name;
      EXPECT_TRUE(copy.id.empty() && copy.payload.empty()) << name;  // NOLINT: moved-from is empty
      // Over a value of the other kind (short over long, long over short), both ways.
      IPCMessage other{std::string(il > MessageId::kInline ? 3 : 100, 'o'), MessageType::Event,
                       Bytes(pl > PayloadBytes::kInline ? 2 : 100, 0xAB), 1};
      IPCMessage assigned = other;
      assigned = moved;
      EXPECT_EQ(assigned, m) << name;
      assigned = std::move(other);
      EXPECT_EQ(assigned.id.size(), il > MessageId::kInline ? 3u : 100u) << name;
      assigned = std::move(moved);
      EXPECT_EQ(assigned, m) << name;
    }
  }

  // A value replaced by a part of itself.
  PayloadBytes long_bytes(Bytes(100, 5));
  long_bytes.assign(long_bytes.span().subspan(10, 20));
  EXPECT_EQ(long_bytes, Bytes(20, 5));
  long_bytes.assign(long_bytes.span().subspan(2, 10));
  EXPECT_EQ(long_bytes, Bytes(10, 5));
  MessageId long_id(std::string(60, 'x') + "tail");
  long_id.assign(long_id.view().substr(58));
  EXPECT_EQ(long_id, "xxtail");
  long_id.assign(long_id.view().substr(2));
  EXPECT_EQ(long_id, "tail");
}

// A text is checked as UTF-8 whatever its length: the short ASCII ones in place, the others in
// full, with the same errors as before.
TEST(IPCMessage, IdTextsAreCheckedAsUtf8AtEveryLength) {
  struct Case {
    const char* name;
    std::string id;
    bool ok;
  } cases[] = {
      {"short Chinese", "节点-1", true},
      {"UUID length, one multi-byte character", std::string(33, 'a') + "节", true},
      {"bad byte last of 36", std::string(35, 'a') + "\xFF", false},
      {"bad byte first of 8", "\xC0" "abcdefg", false},
      {"bad byte in 3", "a\x80z", false},
      {"cut sequence at the end of 64", std::string(63, 'a') + "\xE8", false},
      {"bad byte past 64", std::string(70, 'a') + "\xFF", false},
  };
  for (const Case& c : cases) {
    const Bytes body = W({txt(c.id), u32le(2), u64le(0), u64le(0)});
    auto message = IPCMessage::from_binary(body);
    auto view = IPCMessageView::from_binary(body);
    ASSERT_EQ(message.ok(), c.ok) << c.name;
    ASSERT_EQ(view.ok(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(message->id, c.id) << c.name;
      EXPECT_EQ(view->id, c.id) << c.name;
    } else {
      const std::string expected = CodecError::invalid_utf8(*validate_utf8(c.id)).message();
      EXPECT_EQ(message.error().message(), expected) << c.name;
      EXPECT_EQ(view.error().message(), expected) << c.name;
    }
  }
}
