// A declared length or count must never decide how much memory a decoder reserves. This program
// replaces the global allocator to record the largest single allocation during a decode.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "drovelith/ipc/binary_reader.hpp"
#include "drovelith/ipc/event_type.hpp"
#include "drovelith/ipc/request_type.hpp"
#include "drovelith/ipc/response_payload.hpp"
#include "wire_bytes.hpp"

namespace {
std::atomic<std::size_t> g_largest{0};
}  // namespace

// Out of line, so that the compiler does not pair an inlined free() with a new-expression.
[[gnu::noinline]] void* operator new(std::size_t n) {
  std::size_t seen = g_largest.load(std::memory_order_relaxed);
  while (n > seen && !g_largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace drovelith::ipc;
using namespace wire_bytes;

TEST(ForgedCount, HugeDeclaredSizesFailAtTheEndWithoutReservingThem) {
  const std::uint64_t kForged = std::uint64_t{1} << 40;
  enum As { kRequest, kEvent, kResponse };
  struct Case {
    const char* name;
    As as;
    Bytes input;
  } cases[] = {
      {"2^40 skill modules", kRequest, W({u32le(6), u64le(kForged), txt("a"), txt("b"), txt("c")})},
      {"2^40 compile errors", kEvent, W({u32le(1), txt("/Game/BP"), boolean(false), u64le(kForged), txt("e")})},
      {"2^40 node ids", kRequest,
       W({u32le(10), txt("p"), txt("id"), txt("c"), boolean(true), Bytes{1}, txt("/Game/A"), none, Bytes{1},
          u64le(kForged)})},
      {"2^40 data bytes", kResponse, W({txt("r"), boolean(true), Bytes{1}, u64le(kForged), raw("abc")})},
  };
  for (const Case& c : cases) {
    g_largest = 0;
    std::string error;
    switch (c.as) {
      case kRequest: error = RequestType::from_binary(c.input).error().message(); break;
      case kEvent: error = EventType::from_binary(c.input).error().message(); break;
      case kResponse: error = ResponsePayload::from_binary(c.input).error().message(); break;
    }
    const std::size_t largest = g_largest;
    EXPECT_EQ(error, "io error: unexpected end of file") << c.name;
    EXPECT_LE(largest, kMaxPreallocBytes) << c.name;
  }
}

TEST(ForgedCount, ListReservationIsCapped) {
  EXPECT_EQ(prealloc_entries<std::string>(3), 3u);
  EXPECT_LE(prealloc_entries<std::string>(std::uint64_t{1} << 40), kMaxPreallocEntries);
  EXPECT_LE(prealloc_entries<std::string>(std::uint64_t{1} << 40) * sizeof(std::string), kMaxPreallocBytes);
  EXPECT_EQ(prealloc_entries<char>(std::uint64_t{1} << 40), kMaxPreallocEntries);
  struct Record24 {
    char bytes[24];
  };
  EXPECT_EQ(prealloc_entries<Record24>(std::uint64_t{1} << 40), 43'690u);
}
