#include "drovelith/ipc/ipc_message.hpp"

#include <bit>
#include <cstring>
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
    const auto id = new_uuid_v4_chars();  // kept inside the message: no allocation
    m.id.assign(std::string_view(id.data(), id.size()));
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

// `v` little-endian at `p`; the place after it.
template <class T>
[[gnu::always_inline]] inline std::uint8_t* envelope_store_le(std::uint8_t* p, T v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, sizeof(T));
  } else {
    for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  return p + sizeof(T);
}

// `n` bytes from `from` at `p`, inline when short; the place after them.
[[gnu::always_inline]] inline std::uint8_t* envelope_copy(std::uint8_t* p, const void* from, std::size_t n) {
  if (n <= 64) [[likely]] {
    detail::move_short(p, from, n);
  } else {
    std::memcpy(p, from, n);
  }
  return p + n;
}

// encode_frame's work once the size is known to fit: the frame written straight into a buffer
// of its size whose bytes are not zeroed first, every field's place known once the buffer exists,
// so no write needs the writer's bound check, and a short id or payload copied inline rather than
// through a call. Against a peer doing the same work, the checks, the calls and the zero-fill
// were most of what a heartbeat's encode cost besides the allocation. One return of one named
// result, so it is built where the caller wants it. Throws std::bad_alloc.
[[gnu::always_inline]] inline void write_frame_at(std::uint8_t* p, const IPCMessage& m, std::size_t message_size) {
  const auto n = static_cast<std::uint32_t>(message_size);
  p[0] = static_cast<std::uint8_t>(n >> 24);
  p[1] = static_cast<std::uint8_t>(n >> 16);
  p[2] = static_cast<std::uint8_t>(n >> 8);
  p[3] = static_cast<std::uint8_t>(n);
  p = envelope_store_le<std::uint64_t>(p + kFrameHeaderLength, m.id.size());
  p = envelope_copy(p, m.id.data(), m.id.size());
  p = envelope_store_le<std::uint32_t>(p, static_cast<std::uint32_t>(m.message_type));
  p = envelope_store_le<std::uint64_t>(p, m.payload.size());
  p = envelope_copy(p, m.payload.data(), m.payload.size());
  envelope_store_le<std::uint64_t>(p, m.timestamp);
}

[[gnu::always_inline]] inline Result<FrameBytes, CodecError> write_frame(const IPCMessage& m, std::size_t message_size) {
  Result<FrameBytes, CodecError> out(std::in_place, kFrameHeaderLength + message_size);
  write_frame_at(out->data(), m, message_size);
  return out;
}

// An envelope's four fields, borrowed from its bytes.
struct EnvelopeFields {
  std::string_view id;
  MessageType type = MessageType::Request;
  std::span<const std::uint8_t> payload;
  std::uint64_t timestamp = 0;
};

template <class T>
[[gnu::always_inline]] inline T envelope_load_le(const std::uint8_t* p) {
  T v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, sizeof(T));
  } else {
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= T(p[i]) << (8 * i);
  }
  return v;
}

// The envelope read in one pass, each length checked once against what is left, when every field
// is good and the id is short ASCII (every id this program or the editor makes); false sends the
// caller to the reader, which decides the rest and names the first bad field. The reader's check
// and error state per field were most of a small message's decode once nothing was allocated.
[[gnu::always_inline]] inline bool read_envelope(std::span<const std::uint8_t> bytes, EnvelopeFields& out) {
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  if (left < kMessageFixedSize) return false;
  const std::uint64_t id_size = envelope_load_le<std::uint64_t>(p);
  if (id_size > left - kMessageFixedSize) return false;
  const std::string_view id(reinterpret_cast<const char*>(p + 8), static_cast<std::size_t>(id_size));
  if (!is_short_ascii(id)) return false;
  p += 8 + id_size;
  left -= 8 + id_size;  // at least the type, the payload's length and the timestamp remain
  const std::uint32_t type = envelope_load_le<std::uint32_t>(p);
  if (type >= kMessageTypeCount) return false;
  const std::uint64_t payload_size = envelope_load_le<std::uint64_t>(p + 4);
  if (payload_size > left - 20) return false;
  out.id = id;
  out.type = static_cast<MessageType>(type);
  out.payload = std::span(p + 12, static_cast<std::size_t>(payload_size));
  out.timestamp = envelope_load_le<std::uint64_t>(p + 12 + payload_size);
  return true;
}

// The same through the reader, for any envelope: false, with the reader's error put in `result`,
// when it is bad.
template <class Decoded>
[[gnu::noinline]] bool read_envelope_checked(std::span<const std::uint8_t> bytes, EnvelopeFields& out,
                                             Result<Decoded, CodecError>& result) {
  BinaryReader r(bytes);
  out.id = r.text_view();
  out.type = static_cast<MessageType>(r.variant_index(kMessageTypeCount));
  out.payload = r.bytes_view();
  out.timestamp = r.u64();
  if (r.ok()) return true;
  result = Err{std::move(r).take_error()};
  return false;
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

Result<IPCMessage, CodecError> IPCMessage::new_request(const RequestType& request, const WallClock& clock) {
  return build(MessageType::Request, request, clock);
}

Result<IPCMessage, CodecError> IPCMessage::new_event(const EventType& event, const WallClock& clock) {
  return build(MessageType::Event, event, clock);
}

Result<IPCMessage, CodecError> IPCMessage::new_response(const ResponsePayload& response, const WallClock& clock) {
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

Result<FrameBytes, CodecError> IPCMessage::encode_frame() const {
  const std::size_t message_size = encoded_size();
  if (message_size > kMaxFrameLength) [[unlikely]] return Err{CodecError::too_large(message_size, kMaxFrameLength)};
  try {
    return write_frame(*this, message_size);
  } catch (const std::bad_alloc&) {
    return Err{CodecError::out_of_memory()};
  }
}

Result<void, CodecError> IPCMessage::encode_frame_into(FrameBytes& out) const {
  const std::size_t message_size = encoded_size();
  if (message_size > kMaxFrameLength) [[unlikely]] return Err{CodecError::too_large(message_size, kMaxFrameLength)};
  try {
    out.resize(kFrameHeaderLength + message_size);
  } catch (const std::bad_alloc&) {
    return Err{CodecError::out_of_memory()};
  }
  write_frame_at(out.data(), *this, message_size);
  return {};
}

// Each decoder builds its result in place and returns it by name, so the message is never moved.
Result<IPCMessageView, CodecError> IPCMessageView::from_binary(std::span<const std::uint8_t> bytes) {
  Result<IPCMessageView, CodecError> out(std::in_place);
  EnvelopeFields f;
  if (!read_envelope(bytes, f)) [[unlikely]] {
    if (!read_envelope_checked(bytes, f, out)) return out;
  }
  IPCMessageView& m = *out;
  m.id.assign(f.id);
  m.message_type = f.type;
  m.payload = f.payload;
  m.timestamp = f.timestamp;
  return out;
}

IPCMessage IPCMessage::from_view(const IPCMessageView& view) {
  IPCMessage m;
  m.id = view.id;
  m.message_type = view.message_type;
  m.payload.assign(view.payload);
  m.timestamp = view.timestamp;
  return m;
}

// Read straight into the owning message rather than through a view and a copy of it, and only
// once the whole envelope is known to be good.
Result<IPCMessage, CodecError> IPCMessage::from_binary(std::span<const std::uint8_t> bytes) {
  Result<IPCMessage, CodecError> out(std::in_place);
  EnvelopeFields f;
  if (!read_envelope(bytes, f)) [[unlikely]] {
    if (!read_envelope_checked(bytes, f, out)) return out;
  }
  IPCMessage& m = *out;
  m.id.assign(f.id);
  m.message_type = f.type;
  m.payload.assign(f.payload);
  m.timestamp = f.timestamp;
  return out;
}

}  // namespace drovelith::ipc
