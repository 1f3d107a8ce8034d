#include "drovelith/ipc/frame.hpp"

namespace drovelith::ipc {

Result<std::array<std::uint8_t, kFrameHeaderLength>, IoError> encode_frame_header(std::size_t payload_length) {
  if (payload_length > kMaxFrameLength) {
    return Err{IoError::custom(IoErrorKind::InvalidInput, "frame size too big")};
  }
  const auto n = static_cast<std::uint32_t>(payload_length);
  return std::array<std::uint8_t, kFrameHeaderLength>{
      static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
      static_cast<std::uint8_t>(n)};
}

Result<std::vector<std::uint8_t>, IoError> encode_frame(std::span<const std::uint8_t> payload) {
  auto header = encode_frame_header(payload.size());
  if (!header) return Err{std::move(header).error()};
  std::vector<std::uint8_t> out;
  out.reserve(kFrameHeaderLength + payload.size());
  out.insert(out.end(), header->begin(), header->end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

namespace detail {

Result<std::optional<std::span<const std::uint8_t>>, IoError> frame_too_big() {
  return Err{IoError::custom(IoErrorKind::InvalidData, "frame size too big")};
}

}  // namespace detail

}  // namespace drovelith::ipc
