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

bool BinaryReader::checked_utf8(std::string_view s) {
  if (auto bad = validate_utf8(s)) {
    fail(CodecError::invalid_utf8(*bad));
    return false;
  }
  return true;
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
