#include "drovelith/ipc/binary_reader.hpp"

#include <string_view>

#include "drovelith/support/utf8.hpp"

namespace drovelith::ipc {

std::string BinaryReader::text() {
  std::string out;
  text_into(out);
  return out;
}

void BinaryReader::text_into(std::string& out) { out.assign(text_view()); }

std::string_view BinaryReader::text_view() {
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
  return s;
}

std::vector<std::uint8_t> BinaryReader::bytes() {
  const auto view = bytes_view();
  return std::vector<std::uint8_t>(view.begin(), view.end());
}

void BinaryReader::bytes_into(std::vector<std::uint8_t>& out) {
  const auto view = bytes_view();
  out.assign(view.begin(), view.end());
}

}  // namespace drovelith::ipc
