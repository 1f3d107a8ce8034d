/*
 * Converts between code points and UTF-8, validates byte strings and renders text in a quoted
 * debug form. Validation, decoding and quoting all go through decode_one, so they agree on what is
 * well formed. A failure is described by a Utf8Error: its error_len counts the bytes to step over,
 * and is empty when the input ended inside a sequence that was good so far. The lossy functions
 * and the debug form use this to put a replacement in place of bad bytes and carry on.
 */
#include "drovelith/support/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace drovelith {

// Expects a Unicode scalar value: neither surrogates nor values above U+10FFFF are checked for.
// The lead byte takes the top bits and each later byte six more, so U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string Utf8Error::description() const {
  if (error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

namespace {
inline bool is_cont(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// Width of a sequence by its first byte; 0 for a byte that cannot start one.
inline int lead_width(std::uint8_t b) {
  if (b < 0x80) return 1;
  // C0 and C1 could only begin overlong forms of ASCII, and F5 upward would pass U+10FFFF, so
  // neither range counts as a lead.
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// Whether `second` may follow `first` in a 3- or 4-byte sequence (excludes overlongs, surrogates,
// and code points above U+10FFFF).
inline bool second_ok(std::uint8_t first, std::uint8_t second) {
  // For example ED A0 80 would decode to U+D800, a surrogate, so ED stops at 9F.
  switch (first) {
    case 0xE0: return second >= 0xA0 && second <= 0xBF;
    case 0xED: return second >= 0x80 && second <= 0x9F;
    case 0xF0: return second >= 0x90 && second <= 0xBF;
    case 0xF4: return second >= 0x80 && second <= 0x8F;
    default: return is_cont(second);
  }
}

// Decodes one code point at `i`; returns its width, or 0 when the sequence is bad.
// On a bad sequence `err` holds the error relative to `i`.
std::size_t decode_one(std::string_view s, std::size_t i, std::optional<Utf8Error>& err, char32_t* cp) {
  // `i` must lie inside `s`, since the first byte is read without a test. `cp` may be null when
  // only the width is wanted. The error carries `i` itself as valid_up_to, which is why
  // validate_utf8 can return it unchanged.
  const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t first = at(i);
  const int w = lead_width(first);
  const auto fail = [&](std::optional<std::size_t> len) {
    err = Utf8Error{i, len};
    return std::size_t{0};
  };
  if (w == 1) {
    if (cp) *cp = first;
    return 1;
  }
  if (w == 0) return fail(1);
  // Each byte is checked before the end of input is tested for the next one, so a sequence counts
  // as incomplete only if all its present bytes fit. E2 82 at the end gives no length, while E2 28
  // gives length 1.
  if (i + 1 >= s.size()) return fail(std::nullopt);
  if (w == 2) {
    if (!is_cont(at(i + 1))) return fail(1);
    if (cp) *cp = (char32_t(first & 0x1F) << 6) | (at(i + 1) & 0x3F);
    return 2;
  }
  if (!second_ok(first, at(i + 1))) return fail(1);
  if (i + 2 >= s.size()) return fail(std::nullopt);
  // The length covers only the bytes that fitted; the offending one is left out, as it may start a
  // character of its own.
  if (!is_cont(at(i + 2))) return fail(2);
  if (w == 3) {
    if (cp) *cp = (char32_t(first & 0x0F) << 12) | (char32_t(at(i + 1) & 0x3F) << 6) | (at(i + 2) & 0x3F);
    return 3;
  }
  if (i + 3 >= s.size()) return fail(std::nullopt);
  if (!is_cont(at(i + 3))) return fail(3);
  if (cp) {
    *cp = (char32_t(first & 0x07) << 18) | (char32_t(at(i + 1) & 0x3F) << 12) | (char32_t(at(i + 2) & 0x3F) << 6) |
          (at(i + 3) & 0x3F);
  }
  return 4;
}
}  // namespace

std::optional<std::pair<char32_t, std::size_t>> decode_utf8_at(std::string_view s, std::size_t i) {
  std::optional<Utf8Error> err;
  char32_t cp = 0;
  const std::size_t w = decode_one(s, i, err, &cp);
  if (w == 0) return std::nullopt;
  return std::pair{cp, w};
}

// A bad sequence always advances by one byte here, so a trailing E2 82 yields two replacements
// when stepped through, where decode_utf8_lossy yields one.
std::pair<char32_t, std::size_t> decode_utf8_lossy_at(std::string_view s, std::size_t i) {
  return decode_utf8_at(s, i).value_or(std::pair<char32_t, std::size_t>{0xFFFD, 1});
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    auto err = validate_utf8(bytes);
    if (!err) {
      out.append(bytes);
      break;
    }
    // valid_up_to counts from the start of what remains, as the prefix is dropped on each round.
    // With 61 E2 28, "a" and one replacement are written, three and then two bytes go, and "(" is
    // appended as the valid rest.
    out.append(bytes.substr(0, err->valid_up_to));
    out.append("\xEF\xBF\xBD");
    if (!err->error_len) break;  // incomplete sequence at the very end
    bytes.remove_prefix(err->valid_up_to + *err->error_len);
  }
  return out;
}

std::optional<Utf8Error> validate_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // Fast path over ASCII, sixteen bytes at a time, then byte by byte up to the next other byte.
    while (i + 16 <= n) {
      std::uint64_t a = 0;
      std::uint64_t b = 0;
      std::memcpy(&a, p + i, 8);
      std::memcpy(&b, p + i + 8, 8);
      // A byte outside ASCII has its top bit set, so one mask over both words tests all sixteen,
      // whatever the machine's byte order.
      if ((a | b) & 0x8080808080808080ULL) break;
      i += 16;
    }
    while (i < n && p[i] < 0x80) ++i;
    if (i >= n) break;
    std::optional<Utf8Error> err;
    std::size_t w = decode_one(s, i, err, nullptr);
    if (w == 0) return err;
    i += w;
  }
  return std::nullopt;
}

namespace {
// Characters that show nothing or reshape the text around them (control and format characters,
// separators other than the plain space, private use, noncharacters), so a debug form must not
// print them raw.
bool is_invisible(char32_t cp) {
  struct Range {
    char32_t lo, hi;
  };
  // Must stay sorted and free of overlaps: the search below gives up at the first range that
  // starts above `cp`.
  static constexpr Range ranges[] = {
      {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
      {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},
      {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
      {0x3000, 0x3000},   {0xE000, 0xF8FF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},
      {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  for (const auto& r : ranges) {
    if (cp < r.lo) return false;
    if (cp <= r.hi) return true;
  }
  return false;
}
}  // namespace

std::string quote_debug(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    std::optional<Utf8Error> err;
    char32_t cp = 0;
    std::size_t w = decode_one(text, i, err, &cp);
    if (w == 0) {
      // Only malformed bytes give this escape; a real U+FFFD in the text is in none of the ranges
      // above and is copied as it is.
      out += "\\u{fffd}";
      // Without a length the sequence was cut off by the end of the text, so the remaining bytes
      // are skipped together and the loop ends.
      i += err && err->error_len ? *err->error_len : text.size() - i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (is_invisible(cp)) {
          out += "\\u{";
          bool started = false;
          for (int shift = 20; shift >= 0; shift -= 4) {
            unsigned d = (cp >> shift) & 0xF;
            if (d || started || shift == 0) {
              out.push_back(hex[d]);
              started = true;
            }
          }
          out.push_back('}');
        } else {
          out.append(text.substr(i, w));
        }
    }
    i += w;
  }
  out.push_back('"');
  return out;
}

}  // namespace drovelith
