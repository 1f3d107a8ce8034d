#include "drovelith/ipc/binary_reader.hpp"

#include <string_view>

#include "drovelith/support/utf8.hpp"

namespace drovelith::ipc {

std::optional<std::uint8_t> BinaryReader::byte() {
  if (error_) return std::nullopt;
  if (remaining() < 1) {
    fail(CodecError::unexpected_eof());
    return std::nullopt;
  }
  return in_[pos_++];
}

bool BinaryReader::boolean() {
  const auto b = byte();
  if (!b) return false;
  if (*b > 1) fail(CodecError::invalid_bool(*b));
  return *b == 1;
}

bool BinaryReader::tag() {
  const auto b = byte();
  if (!b) return false;
  if (*b > 1) fail(CodecError::invalid_tag(*b));
  return *b == 1;
}

std::string BinaryReader::text() {
  const std::uint64_t len = u64();
  if (error_) return {};
  if (len > remaining()) {
    fail(CodecError::text_past_end());
    return {};
  }
  const std::string_view s(reinterpret_cast<const char*>(in_.data() + pos_), static_cast<std::size_t>(len));
  if (auto bad = validate_utf8(s)) {
    fail(CodecError::invalid_utf8(*bad));
    return {};
  }
  pos_ += s.size();
  return std::string(s);
}

std::span<const std::uint8_t> BinaryReader::bytes_view() {
  const std::uint64_t len = u64();
  if (error_) return {};
  if (len > remaining()) {
    fail(CodecError::unexpected_eof());
    return {};
  }
  const auto view = in_.subspan(pos_, static_cast<std::size_t>(len));
  pos_ += view.size();
  return view;
}

std::vector<std::uint8_t> BinaryReader::bytes() {
  const auto view = bytes_view();
  return std::vector<std::uint8_t>(view.begin(), view.end());
}

std::uint32_t BinaryReader::variant_index(std::uint32_t variant_count) {
  const std::uint32_t index = u32();
  if (error_) return 0;
  if (index >= variant_count) {
    fail(CodecError::invalid_variant(index, variant_count));
    return 0;
  }
  return index;
}

}  // namespace drovelith::ipc
