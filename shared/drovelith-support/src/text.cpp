#include "drovelith/support/text.hpp"

#include "drovelith/support/utf8.hpp"

namespace drovelith {
namespace {

// The byte length of the white-space character `s` starts with; 0 when it starts with none.
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  auto d = decode_utf8_at(s, 0);
  return d && is_white_space(d->first) ? d->second : 0;
}

// The byte length of the white-space character `s` ends with; 0 when it ends with none.
std::size_t trailing_space(std::string_view s) {
  if (s.empty()) return 0;
  std::size_t start = s.size() - 1;
  while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  const std::size_t n = leading_space(s.substr(start));
  return n == s.size() - start ? n : 0;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = leading_space(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

std::string_view trim_start(std::string_view text, std::string_view chars) {
  while (!text.empty() && chars.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  return text;
}

std::string_view trim_end(std::string_view text, std::string_view chars) {
  while (!text.empty() && chars.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

}  // namespace drovelith
