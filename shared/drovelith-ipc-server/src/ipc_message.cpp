#include "drovelith/ipc/ipc_message.hpp"

#include <new>
#include <stdexcept>

#include "drovelith/ipc/binary_reader.hpp"
#include "drovelith/ipc/binary_writer.hpp"
#include "drovelith/ipc/frame.hpp"
#include "drovelith/support/uuid.hpp"

namespace drovelith::ipc {

namespace {

// Encode, then id, then timestamp. Allocation failure is the one way encoding into memory can
// fail; it becomes the encoder's error rather than an exception crossing the module boundary.
template <class Payload>
Result<IPCMessage, CodecError> build(MessageType type, const Payload& payload, const WallClock& clock) {
  try {
    IPCMessage m;
    m.message_type = type;
    m.payload = payload.encode();
    m.id = new_uuid_v4();
    m.timestamp = current_timestamp_ms(clock);
    return m;
  } catch (const std::bad_alloc&) {
    return Err{CodecError::out_of_memory()};
  } catch (const std::length_error&) {
    return Err{CodecError::out_of_memory()};
  }
}

// The frame of a message whose payload of `payload_size` bytes `write_payload(writer)` puts in
// place: one buffer of the exact size, the length field first.
template <class WritePayload>
Result<std::vector<std::uint8_t>, CodecError> frame_with(std::string_view id, MessageType type, std::size_t payload_size,
                                                         std::uint64_t timestamp, WritePayload write_payload) {
  const std::size_t message_size = kMessageFixedSize + id.size() + payload_size;
  if (message_size > kMaxFrameLength) return Err{CodecError::too_large(message_size, kMaxFrameLength)};
  try {
    BinaryWriter w(kFrameHeaderLength + message_size);
    w.u32_be(static_cast<std::uint32_t>(message_size));
    w.text(id);
    w.u32(static_cast<std::uint32_t>(type));
    write_payload(w);
    w.u64(timestamp);
    return std::move(w).finish();
  } catch (const std::bad_alloc&) {
    return Err{CodecError::out_of_memory()};
  }
}

template <class Payload>
Result<std::vector<std::uint8_t>, CodecError> frame_of(std::string_view id, MessageType type, const Payload& payload,
                                                       std::uint64_t timestamp) {
  const std::size_t payload_size = payload.encoded_size();
  return frame_with(id, type, payload_size, timestamp, [&](BinaryWriter& w) {
    w.u64(payload_size);
    payload.encode_into(w);
  });
}

}  // namespace

Result<std::vector<std::uint8_t>, CodecError> encode_message_frame(std::string_view id, const RequestType& payload,
                                                                   std::uint64_t timestamp) {
  return frame_of(id, MessageType::Request, payload, timestamp);
}

Result<std::vector<std::uint8_t>, CodecError> encode_message_frame(std::string_view id, const EventType& payload,
                                                                   std::uint64_t timestamp) {
  return frame_of(id, MessageType::Event, payload, timestamp);
}

Result<std::vector<std::uint8_t>, CodecError> encode_message_frame(std::string_view id, const ResponsePayload& payload,
                                                                   std::uint64_t timestamp) {
  return frame_of(id, MessageType::Response, payload, timestamp);
}

Result<IPCMessage, CodecError> IPCMessage::new_request(RequestType request, const WallClock& clock) {
  return build(MessageType::Request, request, clock);
}

Result<IPCMessage, CodecError> IPCMessage::new_event(EventType event, const WallClock& clock) {
  return build(MessageType::Event, event, clock);
}

Result<IPCMessage, CodecError> IPCMessage::new_response(ResponsePayload response, const WallClock& clock) {
  return build(MessageType::Response, response, clock);
}

std::vector<std::uint8_t> IPCMessage::encode() const {
  BinaryWriter w(encoded_size());
  w.text(id);
  w.u32(static_cast<std::uint32_t>(message_type));
  w.bytes(payload);
  w.u64(timestamp);
  return std::move(w).finish();
}

Result<std::vector<std::uint8_t>, CodecError> IPCMessage::encode_frame() const {
  return frame_with(id, message_type, payload.size(), timestamp, [&](BinaryWriter& w) { w.bytes(payload); });
}

Result<IPCMessageView, CodecError> IPCMessageView::from_binary(std::span<const std::uint8_t> bytes) {
  BinaryReader r(bytes);
  IPCMessageView m;
  r.text_into(m.id);
  m.message_type = static_cast<MessageType>(r.variant_index(kMessageTypeCount));
  m.payload = r.bytes_view();
  m.timestamp = r.u64();
  if (!r.ok()) return Err{std::move(r).take_error()};
  return m;
}

IPCMessage IPCMessage::from_view(const IPCMessageView& view) {
  IPCMessage m;
  m.id = view.id;
  m.message_type = view.message_type;
  m.payload.assign(view.payload.begin(), view.payload.end());
  m.timestamp = view.timestamp;
  return m;
}

// Read straight into the owning message rather than through a view and a copy of it: the id is
// then allocated once, not twice, and nothing is copied before the whole envelope is known to be
// good.
Result<IPCMessage, CodecError> IPCMessage::from_binary(std::span<const std::uint8_t> bytes) {
  BinaryReader r(bytes);
  const std::string_view id = r.text_view();
  const auto type = static_cast<MessageType>(r.variant_index(kMessageTypeCount));
  const auto payload = r.bytes_view();
  const std::uint64_t timestamp = r.u64();
  if (!r.ok()) return Err{std::move(r).take_error()};
  // Braces: clang before 16 has no parenthesised aggregate initialisation.
  return IPCMessage{std::string(id), type, std::vector<std::uint8_t>(payload.begin(), payload.end()), timestamp};
}

}  // namespace drovelith::ipc
