#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "drovelith/support/alarm_callback.hpp"
#include "drovelith/support/clock.hpp"
#include "drovelith/support/result.hpp"
#include "drovelith/support/text.hpp"
#include "drovelith/support/utf8.hpp"
#include "drovelith/support/uuid.hpp"

using namespace drovelith;
using namespace std::chrono;

TEST(Result, HoldsValueOrError) {
  Result<int, std::string> ok = 5;
  Result<int, std::string> bad = Err{std::string("nope")};
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "nope");
  EXPECT_EQ(bad.value_or(7), 7);

  // Same type on both sides stays unambiguous.
  Result<std::string, std::string> s = std::string("v");
  Result<std::string, std::string> e = make_err(std::string("e"));
  EXPECT_TRUE(s.ok());
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.error(), "e");

  Result<void, int> v;
  Result<void, int> ve = Err{3};
  EXPECT_TRUE(v.ok());
  EXPECT_EQ(ve.error(), 3);
}

// Each kind of callable an alarm may be given runs once per call, moves with its callback, and is
// destroyed exactly once whichever way the callback ends: kept inline or on the heap.
namespace {

struct ProbeCounts {
  int calls = 0;
  int alive = 0;
};

// Counts its live copies; `Pad` sets its size, `NoexceptMove` whether it may stay inline.
template <std::size_t Pad, bool NoexceptMove>
struct Probe {
  ProbeCounts* c;
  std::array<unsigned char, Pad> pad{};
  explicit Probe(ProbeCounts* counts) : c(counts) { ++c->alive; }
  Probe(const Probe& o) : c(o.c), pad(o.pad) { ++c->alive; }
  Probe(Probe&& o) noexcept(NoexceptMove) : c(o.c), pad(o.pad) { ++c->alive; }
  ~Probe() { --c->alive; }
  void operator()() { ++c->calls; }
};

}  // namespace

TEST(AlarmCallback, RunsMovesAndDestroysEachKindOfCallableOnce) {
  using Counts = ProbeCounts;
  struct Case {
    const char* name;
    std::function<AlarmCallback(Counts*)> make;
  };
  const std::vector<Case> cases = {
      {"small, inline", [](Counts* c) { return AlarmCallback(Probe<8, true>(c)); }},
      {"at the inline limit", [](Counts* c) { return AlarmCallback(Probe<AlarmCallback::kInlineBytes - 8, true>(c)); }},
      {"too large, on the heap", [](Counts* c) { return AlarmCallback(Probe<200, true>(c)); }},
      {"move may throw, on the heap", [](Counts* c) { return AlarmCallback(Probe<8, false>(c)); }},
      {"move-only capture", [](Counts* c) {
         ++c->alive;
         auto owned = std::shared_ptr<int>(new int(0), [c](int* p) { --c->alive; delete p; });
         return AlarmCallback([c, u = std::make_unique<std::shared_ptr<int>>(std::move(owned))] { ++c->calls; });
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Counts c;
    {
      AlarmCallback a = k.make(&c);
      EXPECT_EQ(c.alive, 1);
      a();
      AlarmCallback b(std::move(a));
      EXPECT_FALSE(a);
      EXPECT_TRUE(b);
      EXPECT_EQ(c.alive, 1);
      b();
      AlarmCallback d;
      d = std::move(b);
      d();
      EXPECT_EQ(c.calls, 3);
      // Assigning over a callback destroys what it held.
      Counts other;
      AlarmCallback e = k.make(&other);
      e = std::move(d);
      EXPECT_EQ(other.alive, 0);
      EXPECT_EQ(c.alive, 1);
      e();
      EXPECT_EQ(c.calls, 4);
    }
    EXPECT_EQ(c.alive, 0);
  }
}

TEST(Uuid, ShapeAndUniqueness) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string id = new_uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(id[k], '-');
      } else {
        ASSERT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
      }
    }
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

#if !defined(_WIN32)
// Ids come from a per-thread batch of random bytes; a forked child must not reuse its parent's.
TEST(Uuid, ForkedChildDrawsFreshBytes) {
  (void)new_uuid_v4();  // the batch is now filled and mostly unspent
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string id = new_uuid_v4();
    const bool wrote = ::write(fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
    ::_exit(wrote ? 0 : 1);
  }
  ::close(fds[1]);
  const std::string parent_id = new_uuid_v4();
  char buf[36];
  std::size_t got = 0;
  while (got < sizeof(buf)) {
    const ssize_t n = ::read(fds[0], buf + got, sizeof(buf) - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(got, sizeof(buf));
  EXPECT_NE(std::string(buf, sizeof(buf)), parent_id);
}
#endif

TEST(Uuid, SetsVersionAndVariantBits) {
  std::array<std::uint8_t, 16> ff{};
  ff.fill(0xFF);
  EXPECT_EQ(format_uuid_v4(ff), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  std::array<std::uint8_t, 16> zero{};
  EXPECT_EQ(format_uuid_v4(zero), "00000000-0000-4000-8000-000000000000");
  // Every byte lands in its own place, high nibble first.
  const std::array<std::uint8_t, 16> counting{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                              0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0xf0};
  EXPECT_EQ(format_uuid_v4(counting), "01020304-0506-4708-890a-0b0c0d0e0ff0");
}

TEST(Clock, TimestampTruncatesAndClampsBefore1970) {
  const system_clock::time_point epoch{};
  EXPECT_EQ(timestamp_ms(epoch - seconds(5)), 0u);
  EXPECT_EQ(timestamp_ms(epoch - nanoseconds(1)), 0u);
  EXPECT_EQ(timestamp_ms(epoch + microseconds(900)), 0u);
  EXPECT_EQ(timestamp_ms(epoch + microseconds(1000)), 1u);
  EXPECT_EQ(timestamp_ms(epoch + microseconds(1999)), 1u);
  FixedWallClock clock(epoch + milliseconds(1'700'000'000'123));
  EXPECT_EQ(current_timestamp_ms(clock), 1'700'000'000'123u);
  EXPECT_GT(current_timestamp_ms(), 1'700'000'000'000u);
}

TEST(Utf8, DecodesOneCodePointAtATime) {
  struct Case {
    std::string bytes;
    std::size_t at;
    std::optional<std::pair<char32_t, std::size_t>> expected;
  } cases[] = {
      {"a", 0, std::pair{U'a', std::size_t{1}}},
      {"x\xe4\xb8\xad", 1, std::pair{U'\u4e2d', std::size_t{3}}},  // 中 after one byte
      {"\xf0\x9f\x98\x80", 0, std::pair{U'\U0001F600', std::size_t{4}}},
      {"\xe4\xb8\xad", 1, std::nullopt},        // a continuation byte starts nothing
      {"\xc0\x80", 0, std::nullopt},            // overlong
      {"\xed\xa0\x80", 0, std::nullopt},        // surrogate
      {"\xf4\x90\x80\x80", 0, std::nullopt},    // above U+10FFFF
      {"\xe4\xb8", 0, std::nullopt},            // cut short
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_at(c.bytes, c.at), c.expected) << c.bytes << " at " << c.at;
}

TEST(Utf8, LossyDecodingReplacesEachBadSequenceOnce) {
  EXPECT_EQ(decode_utf8_lossy("中文"), "中文");
  EXPECT_EQ(decode_utf8_lossy("a\xE4\xB8"), "a\xEF\xBF\xBD");        // cut inside a character
  EXPECT_EQ(decode_utf8_lossy("\xFF" "b"), "\xEF\xBF\xBD" "b");      // invalid byte
  EXPECT_EQ(decode_utf8_lossy("\xE4\xB8" "c"), "\xEF\xBF\xBD" "c");  // maximal prefix, one mark
  using Decoded = std::pair<char32_t, std::size_t>;
  EXPECT_EQ(decode_utf8_lossy_at("a\xE4\xB8\xAD", 1), (Decoded{U'\u4E2D', 3}));
  EXPECT_EQ(decode_utf8_lossy_at("a\xE4\xB8", 1), (Decoded{0xFFFD, 1}));
  EXPECT_EQ(decode_utf8_lossy_at("\xC0\xA0", 0), (Decoded{0xFFFD, 1}));  // an overlong space is no space
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space("  a b \t\r\n"), "a b");
  EXPECT_EQ(trim_white_space("\u3000\u00A0x\u2028"), "x");
  EXPECT_EQ(trim_white_space("\u200Bx"), "\u200Bx");  // a zero-width space is not white space
  EXPECT_EQ(trim_white_space("\xFF "), "\xFF");        // bytes that are not UTF-8 stay
  EXPECT_EQ(trim_white_space(" \xE3\x80"), "\xE3\x80");  // a cut-off sequence stays
  EXPECT_EQ(trim_white_space(" "), "");
  EXPECT_EQ(trim_white_space(""), "");
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
                     U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<std::uint32_t>(c);
  }
  for (char32_t c : {U'\0', U'x', U'\u0008', U'\u000E', U'\u200B', U'\u2060', U'\uFEFF', U'\u3001'}) {
    EXPECT_FALSE(is_white_space(c)) << static_cast<std::uint32_t>(c);
  }
}

TEST(Text, TrimsAsciiSets) {
  EXPECT_EQ(trim_blanks(" \t a b\t "), "a b");
  EXPECT_EQ(trim_blanks("\na\r"), "\na\r");
  EXPECT_EQ(trim_start("\r\n x", " \r\n"), "x");
  EXPECT_EQ(trim_end("x \r\n", " \r\n"), "x");
  EXPECT_EQ(trim_end("   ", " "), "");
}

TEST(Utf8, ErrorDescriptions) {
  struct Case {
    std::string bytes;
    std::string expected;  // empty: valid
  } cases[] = {
      {"plain ascii", ""},
      {"\xe4\xb8\xad\xe6\x96\x87", ""},                 // 中文
      {"\xf0\x9f\x98\x80", ""},                         // emoji
      {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},   // overlong lead
      {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"x\xe4\xb8z", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xf0\x9f\x98z", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"abc\xe4\xb8", "incomplete utf-8 byte sequence from index 3"},
      {"\xf0", "incomplete utf-8 byte sequence from index 0"},
      {"0123456789\x80", "invalid utf-8 sequence of 1 bytes from index 10"},
  };
  for (const auto& c : cases) {
    auto err = validate_utf8(c.bytes);
    if (c.expected.empty()) {
      EXPECT_FALSE(err.has_value()) << c.bytes;
    } else {
      ASSERT_TRUE(err.has_value()) << c.expected;
      EXPECT_EQ(err->description(), c.expected);
    }
  }
}

// The validator skips ASCII in wide steps; a bad or multi-byte sequence at any offset around
// those steps must still be found at its own index.
TEST(Utf8, FindsTheFirstBadByteAtAnyOffset) {
  for (std::size_t at = 0; at < 40; ++at) {
    std::string bad(40, 'a');
    bad[at] = '\xff';
    auto err = validate_utf8(bad);
    ASSERT_TRUE(err.has_value()) << at;
    EXPECT_EQ(err->valid_up_to, at);

    std::string good(40, 'a');
    good.replace(at, 3, "\xe4\xb8\xad");  // 中
    EXPECT_FALSE(validate_utf8(good).has_value()) << at;
    if (at + 3 < good.size()) {
      good[at + 3] = '\x80';  // a stray continuation byte right after it
      err = validate_utf8(good);
      ASSERT_TRUE(err.has_value()) << at;
      EXPECT_EQ(err->valid_up_to, at + 3);
    }
  }
}

TEST(QuoteDebug, EscapesLikeADebugForm) {
  EXPECT_EQ(quote_debug("Outgoing channel closed"), "\"Outgoing channel closed\"");
  EXPECT_EQ(quote_debug("say \"hi\"\\"), "\"say \\\"hi\\\"\\\\\"");
  EXPECT_EQ(quote_debug("a\tb\rc\nd"), "\"a\\tb\\rc\\nd\"");
  EXPECT_EQ(quote_debug(std::string("\x01\x1f\x7f", 3)), "\"\\u{1}\\u{1f}\\u{7f}\"");
  EXPECT_EQ(quote_debug(std::string("\0", 1)), "\"\\u{0}\"");
  EXPECT_EQ(quote_debug("中文 ok"), "\"中文 ok\"");
  EXPECT_EQ(quote_debug("a\u2028b\u200bc\ufeffd\u3000e\u00a0f"), "\"a\\u{2028}b\\u{200b}c\\u{feff}d\\u{3000}e\\u{a0}f\"");
  EXPECT_EQ(quote_debug("é😀"), "\"é😀\"");
  EXPECT_EQ(quote_debug("bad\xff"), "\"bad\\u{fffd}\"");
}
