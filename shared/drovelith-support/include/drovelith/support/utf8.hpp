#pragma once
// UTF-8: validation with precise error descriptions, decoding (strict, or with U+FFFD for bad
// bytes), encoding, and the quoted debug form of a text. White space and trimming are in text.hpp.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace drovelith {

struct Utf8Error {
  std::size_t valid_up_to = 0;             // bytes before the first bad sequence
  std::optional<std::size_t> error_len;    // length of the bad sequence; empty when the input ends inside it

  // "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte sequence from index I".
  std::string description() const;
};

// Empty when `bytes` is entirely valid UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
std::optional<Utf8Error> validate_utf8(std::string_view bytes);

inline bool is_valid_utf8(std::string_view bytes) { return !validate_utf8(bytes).has_value(); }

// The code point that starts at byte `i` and its width in bytes, or nothing when no valid sequence
// starts there (a caller that replaces bad bytes moves on by one). REQUIRES: i < s.size().
std::optional<std::pair<char32_t, std::size_t>> decode_utf8_at(std::string_view s, std::size_t i);

// As decode_utf8_at, but a byte that starts no valid sequence stands for U+FFFD, one byte wide.
// REQUIRES: i < s.size().
std::pair<char32_t, std::size_t> decode_utf8_lossy_at(std::string_view s, std::size_t i);

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD (a maximal invalid prefix counts as
// one), as the usual lossy decoders do; an incomplete sequence at the end becomes one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of code point `cp`. REQUIRES: cp <= U+10FFFF and not a surrogate.
void append_utf8(std::string& out, char32_t cp);

// The text in double quotes with `"` and `\` escaped by a backslash, tab, carriage return and line
// feed as \t \r \n, and every other control, format or separator character (all that would print
// as nothing) as \u{hex}. Bytes that are not UTF-8 are shown as \u{fffd}.
std::string quote_debug(std::string_view text);

}  // namespace drovelith
