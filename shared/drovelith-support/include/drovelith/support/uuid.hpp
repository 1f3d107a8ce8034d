#pragma once
// Version-4 UUIDs: 16 random bytes with the version nibble 4 and the RFC variant bits,
// written as 36 characters of lower-case hexadecimal in 8-4-4-4-12 groups. The random bytes come
// from the system source (random.hpp), fetched a batch at a time per thread. Thread-safe.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace drovelith {

// Characters in a UUID's text.
inline constexpr std::size_t kUuidTextSize = 36;

// A fresh random UUID as text, e.g. "3f2a9c1e-7b4d-4e8a-9c21-0d5e6f7a8b9c".
std::string new_uuid_v4();
// The same in a fixed array, for a caller that keeps it without allocating.
std::array<char, kUuidTextSize> new_uuid_v4_chars();

// Formats 16 bytes as a version-4 UUID text, setting the version and variant bits.
std::string format_uuid_v4(std::array<std::uint8_t, 16> bytes);

}  // namespace drovelith
