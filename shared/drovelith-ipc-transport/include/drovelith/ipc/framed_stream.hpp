#pragma once
// FramedReader and FramedWriter: whole frames (frame.hpp) over the halves of a PipeConnection.
//
// FramedReader::receive waits, up to a time limit, for the next frame. Bytes that arrive in any
// pieces are reassembled by a FrameDecoder, so a frame spread over many reads and several frames
// in one read both come out whole; bytes of a frame that is not complete when the limit passes
// are kept for the next receive. Failures are ReceiveFailure values:
//   TimedOut  no complete frame within the limit; the reader can be used again
//   Closed    the peer ended the stream between two frames
//   Error     an IoError: the OS read failed (its os error), a length field above
//             kMaxFrameLength (InvalidData "frame size too big"), or the stream ended inside a
//             frame or its length field (UnexpectedEof "bytes remaining on stream")
// Closed and Error are final: every later receive reports the same failure again.
//
// FramedWriter::send writes one frame, its length field and payload in one gathered write (the
// payload is not copied), within a time limit. Failures are SendFailure values:
//   TimedOut  the write did not finish within the limit
//   Error     an IoError: a payload above kMaxFrameLength (InvalidInput "frame size too big";
//             nothing is written and the writer stays usable), the OS write failed (its os
//             error), or an earlier send stopped part-way (BrokenPipe "stream unusable after an
//             incomplete write"): a peer would read the rest of a frame as a new length field,
//             so the writer sends nothing more once a frame went out incomplete.
//
// message() gives the text the bridge reports for a failure: "Connection closed",
// "Receive error: " + the IoError's message, "Send timeout", "Send failed: " + the IoError's
// message; a receive time-out has no text of its own (the bridge reports its receive time-out).
//
// Thread-safety: a FramedReader and a FramedWriter over the same connection may be used at the
// same time from different coroutines and threads; each of them serves one operation at a time.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "drovelith/ipc/frame.hpp"
#include "drovelith/ipc/frame_decoder.hpp"
#include "drovelith/ipc/io_error.hpp"
#include "drovelith/ipc/pipe_stream.hpp"
#include "drovelith/support/result.hpp"
#include "drovelith/support/steady_clock.hpp"

namespace drovelith::ipc {

class ReceiveFailure {
 public:
  enum class Kind { TimedOut, Closed, Error };

  static ReceiveFailure timed_out() { return ReceiveFailure(Kind::TimedOut, std::nullopt); }
  static ReceiveFailure closed() { return ReceiveFailure(Kind::Closed, std::nullopt); }
  static ReceiveFailure error(IoError e) { return ReceiveFailure(Kind::Error, std::move(e)); }

  Kind kind() const { return kind_; }
  // REQUIRES: kind() == Kind::Error
  const IoError& io_error() const { return *error_; }
  // "Connection closed", or "Receive error: " + io_error().message(). REQUIRES: not TimedOut.
  std::string message() const;

  bool operator==(const ReceiveFailure&) const = default;

 private:
  ReceiveFailure(Kind kind, std::optional<IoError> e) : kind_(kind), error_(std::move(e)) {}
  Kind kind_;
  std::optional<IoError> error_;
};

class SendFailure {
 public:
  enum class Kind { TimedOut, Error };

  static SendFailure timed_out() { return SendFailure(Kind::TimedOut, std::nullopt); }
  static SendFailure error(IoError e) { return SendFailure(Kind::Error, std::move(e)); }

  Kind kind() const { return kind_; }
  // REQUIRES: kind() == Kind::Error
  const IoError& io_error() const { return *error_; }
  // "Send timeout", or "Send failed: " + io_error().message().
  std::string message() const;

  bool operator==(const SendFailure&) const = default;

 private:
  SendFailure(Kind kind, std::optional<IoError> e) : kind_(kind), error_(std::move(e)) {}
  Kind kind_;
  std::optional<IoError> error_;
};

class FramedReader {
 public:
  // The most one OS read brings, by default 64 KiB; frames of any length pass through it.
  static constexpr std::size_t kDefaultReadSize = 64 * 1024;

  // Reads from `reader`, timing limits on `clock` (the connection's clock).
  // REQUIRES: read_size > 0; `clock` outlives the reader.
  FramedReader(std::shared_ptr<PipeReader> reader, const SteadyClock& clock,
               std::size_t read_size = kDefaultReadSize);
  FramedReader(const FramedReader&) = delete;
  FramedReader& operator=(const FramedReader&) = delete;

  // The next frame; a frame already buffered is returned at once, even with a zero limit. With
  // no limit it waits until a frame, the end or an error arrives.
  // REQUIRES: no other receive in progress.
  boost::asio::awaitable<Result<Frame, ReceiveFailure>> receive(std::optional<SteadyClock::duration> limit);

  // receive's steps, for a caller that runs its loop in a coroutine of its own (one layer less
  // per frame): the deadline of a receive begun now; what the bytes read so far give, a frame or
  // the failure that ends the stream (nothing: more must be read); the read that brings more; and
  // what that read ended with (nothing: go on; else the failure that ends the receive).
  // REQUIRES: no other receive in progress.
  Deadline deadline_after(std::optional<SteadyClock::duration> limit) const {
    return limit ? Deadline(clock_.deadline_after(*limit)) : std::nullopt;
  }
  std::optional<Result<Frame, ReceiveFailure>> buffered();
  boost::asio::awaitable<Result<HeldBytes, IoError>> read_more(Deadline deadline) {
    return reader_->read_held(read_size_, deadline);
  }
  std::optional<ReceiveFailure> took(Result<HeldBytes, IoError> read);

  // Bytes of a partial frame received so far, its length field included.
  std::size_t partial_bytes() const { return decoder_.partial_bytes(); }

 private:
  std::shared_ptr<PipeReader> reader_;
  const SteadyClock& clock_;
  const std::size_t read_size_;
  FrameDecoder decoder_;
  std::optional<ReceiveFailure> final_;  // a Closed or Error failure, reported again and again
};

class FramedWriter {
 public:
  // REQUIRES: `clock` outlives the writer.
  FramedWriter(std::shared_ptr<PipeWriter> writer, const SteadyClock& clock);
  FramedWriter(const FramedWriter&) = delete;
  FramedWriter& operator=(const FramedWriter&) = delete;

  // Writes `payload` as one frame, giving up after `limit` (none: no limit).
  // REQUIRES: no other send in progress; `payload` stays valid until the send completes.
  boost::asio::awaitable<Result<void, SendFailure>> send(std::span<const std::uint8_t> payload,
                                                         std::optional<SteadyClock::duration> limit);

  // Writes `frame`, a whole frame already encoded with its length field (for example by
  // IPCMessage::encode_frame), in one write, with the same failures as send.
  // REQUIRES: `frame` starts with the length field of exactly the bytes after it; no other send
  // in progress; `frame` stays valid until the send completes.
  boost::asio::awaitable<Result<void, SendFailure>> send_frame(std::span<const std::uint8_t> frame,
                                                               std::optional<SteadyClock::duration> limit);

  // Writes what the stream takes of `frame` (as for send_frame) now, in the caller's own step,
  // without waiting: how many bytes went out, or nothing when none did (not on the connection's
  // strand, the stream full, or a failed write, which breaks the writer) and a send_frame must
  // do it or report the failure. Bytes that went out short of the whole frame must be followed
  // by send_rest and by no other send.
  // REQUIRES: as for send_frame, and `frame` valid until the call returns.
  std::optional<std::size_t> send_frame_now(std::span<const std::uint8_t> frame);

  // Writes the rest of `frame` after its first `sent` bytes, which send_frame_now wrote, within
  // `limit`, with the failures of send_frame; one that ends it part-way breaks the writer.
  // REQUIRES: 0 < sent < frame.size(); `frame` valid until the send completes.
  boost::asio::awaitable<Result<void, SendFailure>> send_rest(std::span<const std::uint8_t> frame, std::size_t sent,
                                                              std::optional<SteadyClock::duration> limit);

  // Whether an earlier send stopped part-way, so that every send now fails.
  bool broken() const { return broken_; }

 private:
  static SendFailure broken_failure();
  // Writes `pieces` as one gathered write within `limit`; an incomplete one breaks the writer.
  boost::asio::awaitable<Result<void, SendFailure>> write(std::span<const boost::asio::const_buffer> pieces,
                                                          std::optional<SteadyClock::duration> limit);

  std::shared_ptr<PipeWriter> writer_;
  const SteadyClock& clock_;
  bool broken_ = false;
};

}  // namespace drovelith::ipc
