#include "drovelith/support/uuid.hpp"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <span>

#if !defined(_WIN32)
#include <pthread.h>
#endif

#include "drovelith/support/random.hpp"

namespace drovelith {

namespace {

// Random bytes for ids, taken from the system source a batch at a time: every bridge message
// gets a fresh id, and one system call per message was a measurable part of a round trip (one
// per sixteen still was, about a percent of it). Each thread has its own batch; a child process
// made by fork throws away what it inherited, so parent and child never hand out the same bytes.
constexpr std::size_t kUuidBatch = 64 * 16;

std::atomic<unsigned> g_fork_generation{0};

#if !defined(_WIN32)
void uuid_after_fork_in_child() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }
[[maybe_unused]] const bool g_uuid_fork_hook = [] { return ::pthread_atfork(nullptr, nullptr, uuid_after_fork_in_child) == 0; }();
#endif

struct UuidBytes {
  std::uint8_t bytes[kUuidBatch];
  std::size_t used = kUuidBatch;
  unsigned generation = 0;

  void take(std::uint8_t* out) {
    const unsigned now = g_fork_generation.load(std::memory_order_relaxed);
    if (used == kUuidBatch || generation != now) {
      fill_random_bytes(std::span<std::uint8_t>(bytes, kUuidBatch));
      used = 0;
      generation = now;
    }
    std::memcpy(out, bytes + used, 16);
    // Spent bytes are not kept around.
    std::memset(bytes + used, 0, 16);
    used += 16;
  }
};

}  // namespace

namespace {

// Two hexadecimal digits per byte value, and where each byte's pair goes in the text: an id is
// made for every bridge message, and a loop over nibbles with a test for the dashes was about
// three hundred instructions of each round trip.
struct HexPairs {
  char pair[256][2];
  constexpr HexPairs() : pair{} {
    constexpr char hex[] = "0123456789abcdef";
    for (int i = 0; i < 256; ++i) {
      pair[i][0] = hex[i >> 4];
      pair[i][1] = hex[i & 0x0F];
    }
  }
};
constexpr HexPairs kHexPairs;
constexpr std::size_t kPairAt[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

std::array<char, kUuidTextSize> uuid_v4_chars(std::array<std::uint8_t, 16> b) {
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::array<char, kUuidTextSize> s;
  s[8] = s[13] = s[18] = s[23] = '-';
  for (std::size_t i = 0; i < 16; ++i) std::memcpy(s.data() + kPairAt[i], kHexPairs.pair[b[i]], 2);
  return s;
}

}  // namespace

std::string format_uuid_v4(std::array<std::uint8_t, 16> b) {
  const auto chars = uuid_v4_chars(b);
  return std::string(chars.data(), chars.size());
}

std::array<char, kUuidTextSize> new_uuid_v4_chars() {
  thread_local UuidBytes batch;
  std::array<std::uint8_t, 16> b{};
  batch.take(b.data());
  return uuid_v4_chars(b);
}

std::string new_uuid_v4() {
  const auto chars = new_uuid_v4_chars();
  return std::string(chars.data(), chars.size());
}

}  // namespace drovelith
