#pragma once
// Test-side spelling of expected wire bytes, written field by field from the protocol tables and
// independent of the library's encoders: W({u32le(3), txt("q"), some(txt("x"))}).

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace wire_bytes {

using Bytes = std::vector<std::uint8_t>;

inline Bytes W(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes u32le(std::uint32_t v) {
  return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
}
inline Bytes u64le(std::uint64_t v) {
  Bytes b;
  for (int i = 0; i < 8; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
  return b;
}
inline Bytes raw(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline Bytes txt(std::string_view s) { return W({u64le(s.size()), raw(s)}); }
inline Bytes boolean(bool v) { return {std::uint8_t(v ? 1 : 0)}; }
inline const Bytes none = {0};
inline Bytes some(const Bytes& v) { return W({Bytes{1}, v}); }
inline Bytes txt_list(std::initializer_list<std::string_view> items) {
  Bytes out = u64le(items.size());
  for (auto s : items) {
    Bytes t = txt(s);
    out.insert(out.end(), t.begin(), t.end());
  }
  return out;
}

// "01 0a ff" from bytes, for readable failure output.
inline std::string hex(const Bytes& b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) s.push_back(' ');
    s.push_back(digits[b[i] >> 4]);
    s.push_back(digits[b[i] & 15]);
  }
  return s;
}

// Bytes from "01 0A ff" (case and spacing free).
inline Bytes from_hex(std::string_view s) {
  Bytes out;
  int hi = -1;
  for (char c : s) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) continue;
    if (hi < 0) {
      hi = d;
    } else {
      out.push_back(std::uint8_t(hi * 16 + d));
      hi = -1;
    }
  }
  return out;
}

}  // namespace wire_bytes
