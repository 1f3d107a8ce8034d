// Bytes from the pipe: the frame decoder must give the same frames however the stream is cut
// into reads, and the input's first frame, where it decodes (as a message, and as each payload
// type), must encode back to exactly the bytes it came from, with the size computed up front.
// Aborts otherwise.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "drovelith/ipc/event_type.hpp"
#include "fuzz_support.hpp"
#include "drovelith/ipc/frame.hpp"
#include "drovelith/ipc/frame_decoder.hpp"
#include "drovelith/ipc/ipc_message.hpp"
#include "drovelith/ipc/request_type.hpp"
#include "drovelith/ipc/response_payload.hpp"

using namespace drovelith::ipc;
using drovelith::fuzz::check;

namespace {

// Frames of one input given the frame-level checks (see LLVMFuzzerTestOneInput).
constexpr std::size_t kFramesChecked = 1;

using Bytes = std::span<const std::uint8_t>;

// Frames and the final outcome ("end" or the failure's debug text) of one pass over `input`.
struct Decoded {
  std::vector<Frame> frames;
  std::string outcome;
};

// Feeds `input` in chunks whose sizes come from `next_chunk`, taking frames after every feed.
// With `expected`, each frame is compared with the next of those as it comes instead of being
// kept (a second copy of every frame was a good part of a pass's allocations).
template <class NextChunk>
Decoded decode_stream(Bytes input, NextChunk next_chunk, const std::vector<Frame>* expected = nullptr) {
  Decoded out;
  std::size_t compared = 0;
  FrameDecoder d;
  auto drain = [&]() -> bool {  // false once the decoder has reported its last item
    for (;;) {
      auto r = d.next();
      if (!r) {
        check(!r.error().message().empty());
        out.outcome = r.error().debug();
        return false;
      }
      if (auto* f = std::get_if<Frame>(&*r)) {
        check(f->size() <= kMaxFrameLength);
        if (expected) {
          check(compared < expected->size() && (*expected)[compared] == *f);
          ++compared;
        } else {
          out.frames.push_back(std::move(*f));
        }
        continue;
      }
      if (std::holds_alternative<EndOfStream>(*r)) {
        if (out.outcome.empty()) out.outcome = "end";
        return false;
      }
      return true;
    }
  };
  std::size_t at = 0;
  bool live = true;
  while (at < input.size() && live) {
    const std::size_t n = std::min(input.size() - at, next_chunk());
    d.feed(input.subspan(at, n));
    at += n;
    live = drain();
  }
  if (live) {
    d.finish();
    drain();
  }
  if (expected) check(compared == expected->size());
  return out;
}

// T decoded from `bytes`, if it decodes, re-encodes to the same leading bytes and back to itself.
template <class T>
void check_round_trip(Bytes bytes) {
  auto v = T::from_binary(bytes);
  if (!v) {
    check(!v.error().message().empty());
    return;
  }
  const std::vector<std::uint8_t> again = v->encode();
  check(again.size() == v->encoded_size());
  check(again.size() <= bytes.size());
  check(std::equal(again.begin(), again.end(), bytes.begin()));
  auto twice = T::from_binary(again);
  check(twice.ok() && *twice == *v);
}

void check_frame(const Frame& frame) {
  // Payload decoders straight on the frame reach fields that a valid envelope would hide.
  check_round_trip<RequestType>(frame);
  check_round_trip<EventType>(frame);
  check_round_trip<ResponsePayload>(frame);

  check_round_trip<IPCMessage>(frame);
  auto m = IPCMessage::from_binary(frame);
  if (!m) return;
  switch (m->message_type) {
    case MessageType::Request: check_round_trip<RequestType>(m->payload); break;
    case MessageType::Response: check_round_trip<ResponsePayload>(m->payload); break;
    case MessageType::Event: check_round_trip<EventType>(m->payload); break;
  }

  // The frame goes out the way it came in.
  auto framed = encode_frame(frame);
  check(framed.ok() && framed->size() == frame.size() + kFrameHeaderLength);
  Decoded back = decode_stream(*framed, [] { return std::size_t{1} << 30; });
  check(back.frames.size() == 1 && back.frames[0] == frame && back.outcome == "end");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes input(data, size);
  const Decoded whole = decode_stream(input, [] { return std::size_t{1} << 30; });

  // Read sizes drawn from the input itself, so a crash reproduces from the saved input alone.
  drovelith::fuzz::ChunkSizes sizes(input);
  auto next_chunk = [&sizes] { return sizes.next(); };
  const Decoded chunked = decode_stream(input, next_chunk, &whole.frames);
  check(chunked.outcome == whole.outcome);

  // A frame's own checks (each payload decoder, the round trips, the frame sent and read again)
  // cost some 25 microseconds, so inputs of dozens of frames, which come to fill the corpus as
  // the length limit grows, ran at a fraction of the first rate. Only the first frame of an input
  // has them: any later frame is the first one of an input of its own.
  const std::size_t checked = std::min(whole.frames.size(), kFramesChecked);
  for (std::size_t i = 0; i < checked; ++i) check_frame(whole.frames[i]);
  return 0;
}
