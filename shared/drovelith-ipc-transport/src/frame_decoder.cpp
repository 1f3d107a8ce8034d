#include "drovelith/ipc/frame_decoder.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

namespace drovelith::ipc {

void FrameDecoder::feed(std::span<const std::uint8_t> bytes) {
  assert(!finished_);
  while (!bytes.empty() && !failure_ && !done_) {
    const std::size_t taken = in_body_ ? take_body(bytes) : take_header(bytes);
    bytes = bytes.subspan(taken);
  }
}

std::size_t FrameDecoder::take_header(std::span<const std::uint8_t> bytes) {
  const std::size_t n = std::min(bytes.size(), kFrameHeaderLength - header_fill_);
  std::copy_n(bytes.begin(), n, header_.begin() + static_cast<std::ptrdiff_t>(header_fill_));
  header_fill_ += n;
  if (header_fill_ < kFrameHeaderLength) return n;

  const std::size_t length = decode_frame_length(header_);
  header_fill_ = 0;
  if (length > kMaxFrameLength) {
    failure_ = IoError::custom(IoErrorKind::InvalidData, "frame size too big");
    return n;
  }
  if (length == 0) {
    ready_.emplace_back();
    return n;
  }
  in_body_ = true;
  body_length_ = length;
  return n;
}

std::size_t FrameDecoder::take_body(std::span<const std::uint8_t> bytes) {
  const std::size_t n = std::min(bytes.size(), body_length_ - body_.size());
  const std::size_t needed = body_.size() + n;
  if (needed > body_.capacity()) {
    body_.reserve(std::min(body_length_, std::max(needed, 2 * body_.capacity())));
  }
  body_.insert(body_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
  if (body_.size() == body_length_) {
    ready_.push_back(std::move(body_));
    body_ = Frame();
    in_body_ = false;
    body_length_ = 0;
  }
  return n;
}

void FrameDecoder::finish() { finished_ = true; }

Result<FrameRead, IoError> FrameDecoder::next() {
  if (!ready_.empty()) {
    Frame frame = std::move(ready_.front());
    ready_.pop_front();
    return FrameRead{std::move(frame)};
  }
  if (done_) return FrameRead{EndOfStream{}};
  if (failure_) {
    done_ = true;
    IoError e = std::move(*failure_);
    failure_.reset();
    return Err{std::move(e)};
  }
  if (!finished_) return FrameRead{NeedMoreBytes{}};
  if (partial_bytes() > 0) {
    done_ = true;
    return Err{IoError::custom(IoErrorKind::UnexpectedEof, "bytes remaining on stream")};
  }
  return FrameRead{EndOfStream{}};
}

}  // namespace drovelith::ipc
