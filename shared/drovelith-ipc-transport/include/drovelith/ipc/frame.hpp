#pragma once
// Frames cut the pipe's byte stream into messages. A frame is a 4-byte big-endian length N
// followed by N payload bytes; N does not count the 4 bytes and is at most kMaxFrameLength.
// There is no magic number or checksum: the peers check compatibility with a version exchange.
// Note the mixed byte order: the frame length is big-endian while everything inside the payload
// is little-endian.
//
// Writing: encode the payload completely first, then ask for its header here. A payload that is
// too long is refused before anything is written, so the stream never carries half a frame.
// Reading: see FrameDecoder.
//
// Pure functions; safe to call from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "drovelith/ipc/io_error.hpp"
#include "drovelith/support/result.hpp"

namespace drovelith::ipc {

// The largest payload accepted in either direction: 8 MiB. One byte more is refused.
inline constexpr std::size_t kMaxFrameLength = 8 * 1024 * 1024;

// Width of the length field in front of every frame.
inline constexpr std::size_t kFrameHeaderLength = 4;

// One frame's payload bytes, owned.
using Frame = std::vector<std::uint8_t>;

// The 4-byte big-endian length field for a payload of `payload_length` bytes, or an IoError of
// kind InvalidInput with the text "frame size too big" when payload_length > kMaxFrameLength.
// The header and the payload can then go out in one gathered write without copying the payload.
Result<std::array<std::uint8_t, kFrameHeaderLength>, IoError> encode_frame_header(std::size_t payload_length);

// Header and payload in one buffer of exactly 4 + payload.size() bytes; the same failure as
// encode_frame_header. For callers that want a single contiguous write.
Result<std::vector<std::uint8_t>, IoError> encode_frame(std::span<const std::uint8_t> payload);

// N from a complete length field.
inline std::size_t decode_frame_length(std::span<const std::uint8_t, kFrameHeaderLength> header) {
  return (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) | (std::size_t{header[2]} << 8) |
         std::size_t{header[3]};
}

namespace detail {
// The error of a length field above kMaxFrameLength, kept out of line.
Result<std::optional<std::span<const std::uint8_t>>, IoError> frame_too_big();
}  // namespace detail

// The payload of the frame at the start of `bytes`, as a view into them, when they hold all of
// it; nothing when more bytes are needed; the InvalidData "frame size too big" error for a
// length field above kMaxFrameLength. For a reader that already has whole frames in memory.
// Inline: on a small message the call was a tenth of the decode.
inline Result<std::optional<std::span<const std::uint8_t>>, IoError> frame_payload(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kFrameHeaderLength) return std::optional<std::span<const std::uint8_t>>();
  const std::size_t length = decode_frame_length(bytes.first<kFrameHeaderLength>());
  if (length > kMaxFrameLength) [[unlikely]] return detail::frame_too_big();
  if (bytes.size() - kFrameHeaderLength < length) return std::optional<std::span<const std::uint8_t>>();
  return std::optional(bytes.subspan(kFrameHeaderLength, length));
}

}  // namespace drovelith::ipc
