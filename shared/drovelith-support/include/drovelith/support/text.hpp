#pragma once
// White space and trimming, the one definition of both for the whole program.
//
// White space is Unicode's White_Space property: the ASCII blanks and controls \t \n \v \f \r and
// the space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
// A zero-width space (U+200B) is not white space. Texts are UTF-8; bytes that do not form a valid
// sequence are never white space.
//
// Thread-safety: pure functions.

#include <string_view>

namespace drovelith {

bool is_white_space(char32_t c);

// `text` without white space at either end.
std::string_view trim_white_space(std::string_view text);

// `text` without any of the bytes in `chars` at its start, or at its end (ASCII sets only).
std::string_view trim_start(std::string_view text, std::string_view chars);
std::string_view trim_end(std::string_view text, std::string_view chars);

// `text` without spaces and tabs at either end.
inline std::string_view trim_blanks(std::string_view text) { return trim_end(trim_start(text, " \t"), " \t"); }

}  // namespace drovelith
