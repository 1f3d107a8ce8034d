#include "drovelith/support/uuid.hpp"

#include "drovelith/support/random.hpp"

namespace drovelith {

std::string format_uuid_v4(std::array<std::uint8_t, 16> b) {
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(hex[b[i] >> 4]);
    s.push_back(hex[b[i] & 0x0F]);
  }
  return s;
}

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  fill_random_bytes(b);
  return format_uuid_v4(b);
}

}  // namespace drovelith
