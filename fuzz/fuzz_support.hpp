#pragma once
// What the fuzz targets share: the abort that libFuzzer reports as a fault, and read sizes
// drawn from the input itself, so that a stream cut into pieces reproduces from the saved input
// alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

namespace drovelith::fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

inline std::uint64_t fnv1a(std::span<const std::uint8_t> b) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::uint8_t c : b) h = (h ^ c) * 0x100000001b3ULL;
  return h;
}

// Read sizes for one input: mostly 1 to 16 bytes, one in eight up to 4 KiB (splitmix64).
class ChunkSizes {
 public:
  explicit ChunkSizes(std::span<const std::uint8_t> input) : state_(fnv1a(input)) {}
  explicit ChunkSizes(std::string_view input)
      : ChunkSizes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(input.data()), input.size())) {}

  std::size_t next() {
    state_ += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return (z & 7) == 0 ? 1 + (z >> 8) % 4096 : 1 + (z >> 8) % 16;
  }

 private:
  std::uint64_t state_;
};

}  // namespace drovelith::fuzz
