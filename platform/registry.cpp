#include "platform/registry.hpp"

#include "drovelith/support/utf8.hpp"

namespace drovelith::platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void append_utf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 | (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 | (cp & 0x3FF)));
  }
}

// Decodes UTF-8 that is known to be valid.
void decode_valid_utf8(std::string_view s, std::u16string& out) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    const auto cont = [&](std::size_t k) { return char32_t(static_cast<unsigned char>(s[i + k]) & 0x3F); };
    char32_t cp;
    if (b < 0x80) {
      cp = b;
      i += 1;
    } else if (b < 0xE0) {
      cp = (char32_t(b & 0x1F) << 6) | cont(1);
      i += 2;
    } else if (b < 0xF0) {
      cp = (char32_t(b & 0x0F) << 12) | (cont(1) << 6) | cont(2);
      i += 3;
    } else {
      cp = (char32_t(b & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
      i += 4;
    }
    append_utf16(out, cp);
  }
}

void strip_trailing_nuls(std::string& s) {
  while (!s.empty() && s.back() == '\0') s.pop_back();
}

}  // namespace

std::string utf16_to_utf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
        ++i;
      } else {
        append_utf8(out, kReplacement);
      }
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto err = validate_utf8(text);
    const std::size_t good = err ? err->valid_up_to : text.size();
    decode_valid_utf8(text.substr(0, good), out);
    if (!err) break;
    append_utf16(out, kReplacement);
    // An incomplete sequence can only stand at the end of the text.
    const std::size_t bad = err->error_len ? *err->error_len : text.size() - good;
    text.remove_prefix(good + bad);
  }
  return out;
}

std::vector<std::uint8_t> utf16le_bytes(std::u16string_view units, bool terminating_nul) {
  std::vector<std::uint8_t> out;
  out.reserve((units.size() + 1) * 2);
  for (char16_t u : units) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  if (terminating_nul) {
    out.push_back(0);
    out.push_back(0);
  }
  return out;
}

std::string registry_text(std::u16string_view units) {
  std::string out = utf16_to_utf8(units);
  strip_trailing_nuls(out);
  return out;
}

std::string registry_text(const std::vector<std::uint8_t>& bytes) {
  std::u16string units;
  units.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    units.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
  }
  return registry_text(units);
}

}  // namespace drovelith::platform
