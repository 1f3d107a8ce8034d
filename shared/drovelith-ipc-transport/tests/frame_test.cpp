/*
 * Checks the frame format, a four-byte big-endian length followed by the payload, from the
 * encoding and the decoding side. The decode tests feed bytes to a FrameDecoder, call finish()
 * where the end of the stream matters, and use drain() to turn what next() yields into a list of
 * frames plus one closing word. Expected streams are built with framed() and concat(), so the
 * decode tests lean on the encoder whose header bytes the first test pins down. The last test also
 * watches how much memory the decoder reserves while a frame is still incomplete.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "drovelith/ipc/frame.hpp"
#include "drovelith/ipc/frame_decoder.hpp"

using namespace drovelith::ipc;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A refusal is recorded with EXPECT because ASSERT needs a void function; the empty result then
// lets the calling test carry on.
Bytes framed(const Bytes& payload) {
  auto f = encode_frame(payload);
  EXPECT_TRUE(f.ok());
  return f.ok() ? *f : Bytes{};
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Everything the decoder yields until it asks for more input or ends: frames, then either
// "need more", "end", or the failure's debug form.
struct Drained {
  std::vector<Bytes> frames;
  std::string last;  // "need-more", "end" or the failure's IoError::debug()
};

// Frames are moved out until next() gives something else. A failure ends the loop just like
// "need-more" and "end", so a second call shows what the decoder says after it has failed.
Drained drain(FrameDecoder& d) {
  Drained out;
  for (;;) {
    auto r = d.next();
    if (!r) {
      out.last = r.error().debug();
      return out;
    }
    if (auto* f = std::get_if<Frame>(&*r)) {
      out.frames.push_back(std::move(*f));
      continue;
    }
    out.last = std::holds_alternative<NeedMoreBytes>(*r) ? "need-more" : "end";
    return out;
  }
}

const std::string kTooBigOnRead = "Custom { kind: InvalidData, error: \"frame size too big\" }";
const std::string kRemaining = "Custom { kind: UnexpectedEof, error: \"bytes remaining on stream\" }";

}  // namespace

TEST(FrameEncode, HeaderIsBigEndianAndLimitIsEightMiB) {
  struct Case {
    std::size_t length;
    Bytes header;  // empty: refused
  } cases[] = {
      {0, {0, 0, 0, 0}},
      {1, {0, 0, 0, 1}},
      {0x123456, {0x00, 0x12, 0x34, 0x56}},
      {kMaxFrameLength, {0x00, 0x80, 0x00, 0x00}},
      {kMaxFrameLength + 1, {}},
      {std::size_t{1} << 32, {}},  // would wrap to 0 in 32 bits
  };
  // An empty expected header marks a refusal. This cannot clash with length 0, whose header is
  // four zero bytes.
  for (const Case& c : cases) {
    auto h = encode_frame_header(c.length);
    if (c.header.empty()) {
      ASSERT_FALSE(h.ok()) << c.length;
      EXPECT_EQ(h.error().kind(), IoErrorKind::InvalidInput);
      EXPECT_EQ(h.error().message(), "frame size too big");
    } else {
      ASSERT_TRUE(h.ok()) << c.length;
      EXPECT_EQ(Bytes(h->begin(), h->end()), c.header) << c.length;
    }
  }
  EXPECT_EQ(framed(bytes_of("abc")), (Bytes{0, 0, 0, 3, 'a', 'b', 'c'}));
}

TEST(FrameEncode, LargestPayloadIsFramedAndOneMoreIsNot) {
  Bytes max(kMaxFrameLength, 0x5A);
  auto ok = encode_frame(max);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), kMaxFrameLength + 4);
  // Equal size and capacity show that the output was allocated once at its final length, with no
  // regrowth while 8 MiB were copied.
  EXPECT_EQ(ok->capacity(), kMaxFrameLength + 4);
  max.push_back(0);
  auto refused = encode_frame(max);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().debug(), "Custom { kind: InvalidInput, error: \"frame size too big\" }");
}

TEST(FrameDecode, AnyChunkingYieldsTheSameFrames) {
  // Three frames, one of them empty; fed in every chunk size from byte-by-byte to all at once, so
  // frames split over reads and several frames in one read are both covered.
  const std::vector<Bytes> payloads = {bytes_of("first frame"), Bytes{}, bytes_of("third, a bit longer frame")};
  const Bytes stream = concat({framed(payloads[0]), framed(payloads[1]), framed(payloads[2])});
  // The stream is 15 + 4 + 29 = 48 bytes. Chunk 15 ends exactly on the first frame boundary, chunk
  // 19 brings two frames in one feed, and chunk 48 brings all three.
  for (std::size_t chunk = 1; chunk <= stream.size(); ++chunk) {
    FrameDecoder d;
    std::vector<Bytes> got;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      const std::size_t n = std::min(chunk, stream.size() - at);
      d.feed(std::span(stream).subspan(at, n));
      Drained part = drain(d);
      // Even after the last byte the answer is "need-more": a frame boundary looks like a pause
      // until finish() says that nothing follows.
      EXPECT_EQ(part.last, "need-more") << "chunk " << chunk;
      got.insert(got.end(), part.frames.begin(), part.frames.end());
    }
    d.finish();
    Drained tail = drain(d);
    EXPECT_TRUE(tail.frames.empty());
    EXPECT_EQ(tail.last, "end") << "chunk " << chunk;
    EXPECT_EQ(got, payloads) << "chunk " << chunk;
  }
}

TEST(FrameDecode, EndOfStreamInsideAFrameIsAnError) {
  const Bytes one = framed(bytes_of("hello"));
  struct Case {
    const char* name;
    Bytes stream;
    std::size_t frames;
    std::string last;
  } cases[] = {
      {"nothing at all", {}, 0, "end"},
      {"between frames", concat({one, one}), 2, "end"},
      {"inside the length field", concat({one, Bytes{0, 0}}), 1, kRemaining},
      {"after the length field", concat({one, Bytes{0, 0, 0, 5}}), 1, kRemaining},
      {"inside the payload", concat({one, Bytes{0, 0, 0, 5, 'h', 'e'}}), 1, kRemaining},
  };
  // finish() comes before the first drain, so complete frames must still come out ahead of the
  // error about the leftover bytes.
  for (const Case& c : cases) {
    FrameDecoder d;
    d.feed(c.stream);
    d.finish();
    Drained got = drain(d);
    EXPECT_EQ(got.frames.size(), c.frames) << c.name;
    EXPECT_EQ(got.last, c.last) << c.name;
    EXPECT_EQ(drain(d).last, "end") << c.name << ": reported once, then nothing";
  }
}

TEST(FrameDecode, OversizeLengthFailsAndThenYieldsNothing) {
  const Bytes good = framed(bytes_of("ok"));
  FrameDecoder d;
  // 0x00800001 is 8,388,609, one more than the limit. The good frame behind it must stay
  // undecoded, because after a refused length there is no known place where the next frame starts.
  d.feed(concat({good, Bytes{0x00, 0x80, 0x00, 0x01}, good}));
  Drained got = drain(d);
  ASSERT_EQ(got.frames.size(), 1u);  // the frame before the bad length still comes out
  EXPECT_EQ(got.last, kTooBigOnRead);
  d.feed(good);  // later bytes are never read
  EXPECT_EQ(drain(d).last, "end");
  EXPECT_EQ(drain(d).frames.size(), 0u);

  FrameDecoder huge;
  // Half a length field is not judged yet. With all four bytes it reads 4,294,967,295, which has
  // to count as a huge unsigned length and not as -1.
  huge.feed(Bytes{0xFF, 0xFF});
  EXPECT_EQ(drain(huge).last, "need-more");
  huge.feed(Bytes{0xFF, 0xFF});
  EXPECT_EQ(drain(huge).last, kTooBigOnRead);
}

TEST(FrameDecode, LargestFrameIsAcceptedAndOneMoreIsRefused) {
  Bytes payload(kMaxFrameLength);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  const Bytes stream = framed(payload);
  FrameDecoder d;
  constexpr std::size_t kRead = 65536;  // a typical socket read
  for (std::size_t at = 0; at < stream.size(); at += kRead) {
    d.feed(std::span(stream).subspan(at, std::min(kRead, stream.size() - at)));
  }
  d.finish();
  Drained got = drain(d);
  ASSERT_EQ(got.frames.size(), 1u);
  EXPECT_EQ(got.last, "end");
  EXPECT_TRUE(got.frames[0] == payload);
  // Growth by doubling would normally overshoot, so an exact capacity shows that the last step was
  // cut to the announced length.
  EXPECT_EQ(got.frames[0].capacity(), kMaxFrameLength) << "grown no further than its length";

  FrameDecoder refused;
  refused.feed(Bytes{0x00, 0x80, 0x00, 0x01});
  EXPECT_EQ(drain(refused).last, kTooBigOnRead);
}

TEST(FrameDecode, BufferGrowsWithTheBytesNotWithTheAnnouncedLength) {
  // A peer announcing 8 MiB and sending four bytes holds four bytes, not 8 MiB.
  FrameDecoder d;
  // The header announces 0x00800000 bytes and four arrive. partial_bytes() counts header and
  // payload, 4 + 4 = 8, while reserved_bytes() counts payload storage alone, 4.
  d.feed(Bytes{0x00, 0x80, 0x00, 0x00, 1, 2, 3, 4});
  EXPECT_EQ(drain(d).last, "need-more");
  EXPECT_EQ(d.partial_bytes(), kFrameHeaderLength + 4);
  EXPECT_EQ(d.reserved_bytes(), 4u);

  // Then it at least doubles per growth, never past the announced length.
  d.feed(Bytes{5});
  EXPECT_EQ(d.reserved_bytes(), 8u);
  // Five bytes are held and 100 arrive. Doubling 8 gives 16, which is too small, so the buffer
  // becomes exactly 5 + 100 = 105.
  d.feed(Bytes(100, 0));
  EXPECT_EQ(d.reserved_bytes(), 105u) << "a bigger piece takes what it needs";
  d.feed(Bytes(kMaxFrameLength / 2, 0));
  EXPECT_EQ(d.reserved_bytes(), kMaxFrameLength / 2 + 105);
  // The buffer is full at 4,194,409 bytes. Doubling would give 8,388,818, above the announced
  // 8,388,608, so the smaller number wins.
  d.feed(Bytes{6});
  EXPECT_EQ(d.reserved_bytes(), kMaxFrameLength) << "doubling stops at the announced length";
  // So far 4 + 1 + 100 + 4 MiB + 1 payload bytes went in, which is half the limit plus 106; this
  // piece is exactly the rest.
  d.feed(Bytes(kMaxFrameLength - (kMaxFrameLength / 2 + 106), 0));
  Drained got = drain(d);
  ASSERT_EQ(got.frames.size(), 1u);
  EXPECT_EQ(got.frames[0].size(), kMaxFrameLength);
  EXPECT_EQ(d.reserved_bytes(), 0u) << "the finished frame left with its buffer";

  // A frame arriving whole is allocated once, at its length.
  FrameDecoder whole;
  whole.feed(concat({Bytes{0, 0, 0x01, 0x00}, Bytes(256, 7)}));
  got = drain(whole);
  ASSERT_EQ(got.frames.size(), 1u);
  EXPECT_EQ(got.frames[0].capacity(), 256u);
}
