#pragma once
// IPCMessage: the envelope around every payload that crosses the editor pipe, one per frame.
// Wire order: id (text), message_type (u32), payload (byte string), timestamp (u64), so the
// encoded size is 28 + id length + payload length.
//
// Every message, each response included, gets its own fresh random version-4 UUID as id; a
// response names its request only through ResponsePayload::request_id. The timestamp is the
// creation time in Unix milliseconds.
//
// A plain value that owns its id and payload; a small message keeps both inside itself (see
// message_storage.hpp), so decoding it allocates nothing. The builders and codecs are pure functions of
// their arguments (plus the thread-safe random source and clock); any thread may call them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "drovelith/ipc/codec_error.hpp"
#include "drovelith/ipc/event_type.hpp"
#include "drovelith/ipc/message_storage.hpp"
#include "drovelith/ipc/message_type.hpp"
#include "drovelith/ipc/request_type.hpp"
#include "drovelith/ipc/response_payload.hpp"
#include "drovelith/support/clock.hpp"
#include "drovelith/support/result.hpp"

namespace drovelith::ipc {

// Bytes of an encoded message besides its id and payload: two lengths, the type, the timestamp.
inline constexpr std::size_t kMessageFixedSize = 8 + 4 + 8 + 8;

// An allocator that leaves the bytes of a buffer unset when it is sized, for a buffer that is
// written in full right after: a std::vector zero-fills what it is sized to, a pass over the
// whole frame before it is written (on a 281-byte selection a quarter of the encode).
template <class T>
struct UnsetAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UnsetAllocator<U>;
  };
  UnsetAllocator() noexcept = default;
  template <class U>
  UnsetAllocator(const UnsetAllocator<U>&) noexcept {}  // NOLINT: converting by design
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
  }
};

// A whole frame as IPCMessage::encode_frame makes it. Its bytes are set by whoever sizes it: a
// resize() leaves the new ones unset.
using FrameBytes = std::vector<std::uint8_t, UnsetAllocator<std::uint8_t>>;

// A decoded envelope that borrows its payload from the frame it was read from, so a receiver can
// decode the payload straight from the frame and copy its bytes only once. Valid while the frame
// lives.
struct IPCMessageView {
  MessageId id;
  MessageType message_type = MessageType::Request;
  std::span<const std::uint8_t> payload;
  std::uint64_t timestamp = 0;

  // Decodes the four fields as IPCMessage::from_binary does, without copying the payload.
  static Result<IPCMessageView, CodecError> from_binary(std::span<const std::uint8_t> bytes);
};

struct IPCMessage {
  MessageId id;
  MessageType message_type = MessageType::Request;
  PayloadBytes payload;  // the encoding of the payload type named by message_type
  std::uint64_t timestamp = 0;

  // A Request carrying `request`: encodes it into a buffer of its exact size, then makes the id,
  // then takes the time from `clock`. The request is only read; the error is the encoder's
  // (which fails only when memory runs out).
  static Result<IPCMessage, CodecError> new_request(const RequestType& request, const WallClock& clock = system_wall_clock());
  // The same for an Event carrying `event`.
  static Result<IPCMessage, CodecError> new_event(const EventType& event, const WallClock& clock = system_wall_clock());
  // The same for a Response carrying `response`.
  static Result<IPCMessage, CodecError> new_response(const ResponsePayload& response,
                                                     const WallClock& clock = system_wall_clock());

  // Exact length of encode(): kMessageFixedSize + id.size() + payload.size().
  std::size_t encoded_size() const { return kMessageFixedSize + id.size() + payload.size(); }
  // The frame payload for the pipe, in a buffer reserved once at its exact size.
  std::vector<std::uint8_t> encode() const;
  // The whole frame, its 4-byte length field first, in one buffer reserved once at its exact
  // size: what the writer puts on the pipe in a single write. Fails with SizeLimit, before
  // allocating, when the message would not fit a frame; with OutOfMemory when the buffer cannot
  // be had.
  Result<FrameBytes, CodecError> encode_frame() const;
  // The same frame in `out`, which is resized to it and keeps its storage when that is large
  // enough: for a writer that reuses one buffer. On failure `out` is left as it was.
  Result<void, CodecError> encode_frame_into(FrameBytes& out) const;
  // Decodes the four fields from the start of `bytes` (one frame); bytes after the timestamp are
  // ignored. Any bad field rejects the whole message: an empty frame with the end-of-input error,
  // a message_type of 3 or more with "... expected variant index 0 <= i < 3".
  static Result<IPCMessage, CodecError> from_binary(std::span<const std::uint8_t> bytes);
  // An owning copy of a view.
  static IPCMessage from_view(const IPCMessageView& view);

  bool operator==(const IPCMessage&) const = default;
};

// The whole frame of a message with `id`, `timestamp` and `payload` (the message type follows
// from the payload's type): the 4-byte length, the envelope and the payload's encoding, written
// once into one buffer of exactly their size, so the payload is never encoded on its own and
// the buffer is the only allocation. Fails with SizeLimit, before allocating, when the message
// would not fit a frame (kMaxFrameLength); with OutOfMemory when the buffer cannot be had.
Result<std::vector<std::uint8_t>, CodecError> encode_message_frame(std::string_view id, const RequestType& payload,
                                                                   std::uint64_t timestamp);
Result<std::vector<std::uint8_t>, CodecError> encode_message_frame(std::string_view id, const EventType& payload,
                                                                   std::uint64_t timestamp);
Result<std::vector<std::uint8_t>, CodecError> encode_message_frame(std::string_view id, const ResponsePayload& payload,
                                                                   std::uint64_t timestamp);

}  // namespace drovelith::ipc
