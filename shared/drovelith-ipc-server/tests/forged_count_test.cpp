// A declared length or count must never decide how much memory a decoder reserves. This program
// replaces the global allocator to record the largest single allocation during a decode, and
// counts allocations to check that a small message decodes without any.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "drovelith/ipc/binary_reader.hpp"
#include "drovelith/ipc/event_type.hpp"
#include "drovelith/ipc/ipc_message.hpp"
#include "drovelith/ipc/request_type.hpp"
#include "drovelith/ipc/response_payload.hpp"
#include "wire_bytes.hpp"

namespace {
std::atomic<std::size_t> g_largest{0};
std::atomic<std::size_t> g_allocations{0};
}  // namespace

// Out of line, so that the compiler does not pair an inlined free() with a new-expression.
[[gnu::noinline]] void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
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

// A heartbeat or a context request (a UUID id, a payload of a few bytes) decodes into an owning
// message without allocating, and its frame is one allocation; a payload too long to keep inside
// the message costs one more on decode. Building a message allocates its payload only.
TEST(SmallMessage, DecodesWithoutAllocatingAndEncodesWithOne) {
  const std::string id = "1b4e28ba-2fa1-4d2b-883f-0016d3cca427";
  struct Case {
    const char* name;
    Bytes payload;
    std::size_t decode_allocations;
  } cases[] = {
      {"heartbeat", EventType(EventType::Heartbeat{1'700'000'000'123}).encode(), 0},
      {"context request", RequestType(RequestType::GetCurrentContext{}).encode(), 0},
      {"long payload", Bytes(PayloadBytes::kInline + 1, 7), 1},
  };
  for (const Case& c : cases) {
    const IPCMessage m{id, MessageType::Event, PayloadBytes(std::span<const std::uint8_t>(c.payload)), 5};
    g_allocations = 0;
    auto frame = m.encode_frame();
    EXPECT_EQ(g_allocations.load(), 1u) << c.name;
    ASSERT_TRUE(frame.ok()) << c.name;
    g_allocations = 0;
    auto back = IPCMessage::from_binary(std::span(*frame).subspan(4));
    EXPECT_EQ(g_allocations.load(), c.decode_allocations) << c.name;
    ASSERT_TRUE(back.ok()) << c.name;
    EXPECT_EQ(*back, m) << c.name;
  }
  // Building one costs the payload's buffer alone: the fresh id is kept inside the message.
  g_allocations = 0;
  auto built = IPCMessage::new_event(EventType::Heartbeat{1});
  EXPECT_EQ(g_allocations.load(), 1u);
  ASSERT_TRUE(built.ok());
}
