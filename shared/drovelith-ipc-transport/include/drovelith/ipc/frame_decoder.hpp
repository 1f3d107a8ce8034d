#pragma once
// FrameDecoder reassembles frames (see frame.hpp) from the bytes of a stream as they arrive, in
// pieces of any size: several frames in one read are split, a frame spread over many reads is
// joined. The stream code feeds it what each read returned, takes frames out with next(), and
// calls finish() when the stream reports its end (for Asio: the eof error of a read).
//
// Each payload byte is copied from the fed range into the buffer of its own frame, which is then
// handed out by move. The announced length is not trusted for memory: the buffer grows as the
// bytes arrive, at least doubling each time and never beyond the announced length, so a peer
// that announces 8 MiB and sends four bytes costs four bytes, and a frame that arrives in one
// piece is allocated once at its final size.
//
// Failures, in stream order after the frames that preceded them:
//  - a length field above kMaxFrameLength: IoError of kind InvalidData "frame size too big"; the bytes
//    after it are never read, and the decoder yields nothing more (every later next() reports
//    the end of the stream);
//  - finish() while a partial length field or frame is buffered: IoError of kind UnexpectedEof
//    "bytes remaining on stream". A finish() between frames is a clean end of stream.
//
// Not thread-safe: one reader task owns a decoder. Copying is disabled (buffered frames are
// large and owned); moving is allowed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <variant>

#include "drovelith/ipc/frame.hpp"
#include "drovelith/ipc/io_error.hpp"
#include "drovelith/support/result.hpp"

namespace drovelith::ipc {

// next() found no complete frame; feed more bytes.
struct NeedMoreBytes {
  bool operator==(const NeedMoreBytes&) const = default;
};
// The stream has ended cleanly between frames (or the decoder has failed earlier and yields
// nothing further).
struct EndOfStream {
  bool operator==(const EndOfStream&) const = default;
};

// What next() found: a frame, the need for more input, or the end.
using FrameRead = std::variant<Frame, NeedMoreBytes, EndOfStream>;

class FrameDecoder {
 public:
  FrameDecoder() = default;
  FrameDecoder(const FrameDecoder&) = delete;
  FrameDecoder& operator=(const FrameDecoder&) = delete;
  FrameDecoder(FrameDecoder&&) = default;
  FrameDecoder& operator=(FrameDecoder&&) = default;

  // Consumes `bytes` (an empty range is fine). Bytes fed after an oversize length field are
  // dropped unread.
  // REQUIRES: finish() has not been called.
  void feed(std::span<const std::uint8_t> bytes);

  // Marks the end of the input; next() then reports either the clean end or the remainder.
  void finish();

  // The next item in stream order: buffered frames first, then a pending failure (reported once),
  // then NeedMoreBytes, or EndOfStream once the input has ended or a failure has been reported.
  Result<FrameRead, IoError> next();

  // Bytes of the partial frame currently buffered, its length field included.
  std::size_t partial_bytes() const { return in_body_ ? kFrameHeaderLength + body_.size() : header_fill_; }

  // Memory held for the partial frame's payload, in bytes.
  std::size_t reserved_bytes() const { return body_.capacity(); }

 private:
  // Appends from `bytes` to the length field; returns how many bytes were taken.
  std::size_t take_header(std::span<const std::uint8_t> bytes);
  // Appends from `bytes` to the frame being filled; returns how many bytes were taken.
  std::size_t take_body(std::span<const std::uint8_t> bytes);

  std::array<std::uint8_t, kFrameHeaderLength> header_{};
  std::size_t header_fill_ = 0;        // bytes of header_ received so far
  bool in_body_ = false;               // header complete, body_ being filled
  std::size_t body_length_ = 0;        // N of the frame being filled
  Frame body_;                         // the partial frame's payload, capacity <= body_length_
  std::deque<Frame> ready_;            // complete frames not yet taken
  std::optional<IoError> failure_;     // pending failure, reported once by next()
  bool done_ = false;                  // a failure has been reported: yield nothing more
  bool finished_ = false;              // finish() was called
};

}  // namespace drovelith::ipc
