#pragma once
// PipeConnection: one accepted (or connected) editor pipe, a duplex byte stream split into a
// reading half (PipeReader) and a writing half (PipeWriter).
//
// The halves exist so that one coroutine can read while another writes: a read and a write may
// be in progress at the same time, each from its own coroutine on any executor, while the
// io_context is run by any number of threads. Within one half, operations must not overlap: at
// most one read_some and at most one write_all at a time.
//
// Each operation takes an optional deadline on the connection's SteadyClock; when it passes first
// the operation ends with a Deadline status instead of an error. The operations do not take part
// in Asio per-operation cancellation: end a wait through its deadline or with close().
//
// Reads are persistent: a read whose deadline passes first gives up waiting, but the OS read
// stays in progress, and what it brings is returned by the next read. So a reader that polls
// with short deadlines costs no cancelled and re-issued OS read per poll, and loses no byte.
//
// Thread-safety: every member may be called from any thread. Each half keeps its connection
// alive, so a half stays valid after the PipeConnection handle is dropped.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "drovelith/ipc/io_error.hpp"
#include "drovelith/support/result.hpp"
#include "drovelith/support/steady_clock.hpp"

namespace drovelith::ipc {

// What a read or a write ended with, when the stream itself did not fail.
enum class StreamStatus {
  Done,         // read: `bytes` > 0 bytes arrived; write: every byte was written
  EndOfStream,  // read only: the peer ended the stream; `bytes` is 0
  Deadline,     // the deadline passed first; `bytes` says how much was transferred before it
};

struct StreamOutcome {
  StreamStatus status = StreamStatus::Done;
  std::size_t bytes = 0;

  bool operator==(const StreamOutcome&) const = default;
};

using Deadline = std::optional<SteadyClock::time_point>;

// What read_held returned: the status and, for Done, the bytes that arrived.
struct HeldBytes {
  StreamStatus status = StreamStatus::Done;
  std::span<const std::uint8_t> bytes;  // in the connection's own buffer; empty unless Done
};

class PipeReader {
 public:
  virtual ~PipeReader() = default;

  // Waits for at least one byte and reads as many as are there, up to buffer.size(), or reports
  // the end of the stream or the deadline. A failure of the OS read is an IoError (a closed
  // connection: operation aborted). REQUIRES: !buffer.empty(); no other read_some in progress;
  // `buffer` stays valid until the operation completes.
  virtual boost::asio::awaitable<Result<StreamOutcome, IoError>> read_some(std::span<std::uint8_t> buffer,
                                                                           Deadline deadline) = 0;

  // As read_some, but without a copy: the bytes, at most `max` of them, are handed over in the
  // connection's own buffer and stay valid until the next read on this half.
  // REQUIRES: max > 0; no other read in progress.
  virtual boost::asio::awaitable<Result<HeldBytes, IoError>> read_held(std::size_t max, Deadline deadline) = 0;
};

class PipeWriter {
 public:
  virtual ~PipeWriter() = default;

  // Writes every byte of `buffers`, in order, as one gathered write: no other write is
  // interleaved with it. On a Deadline or an IoError an unknown part may have been written, so
  // the stream's framing can no longer be trusted. REQUIRES: no other write_all in progress; the
  // buffers stay valid until the operation completes.
  virtual boost::asio::awaitable<Result<StreamOutcome, IoError>> write_all(
      std::span<const boost::asio::const_buffer> buffers, Deadline deadline) = 0;

  // Writes what the stream takes of `buffers` now, without waiting, when that can be done in
  // the caller's own step (on the connection's strand): how many bytes went out, possibly 0, or
  // the OS error. Nothing when it cannot be done there; the caller then uses write_all, which it
  // also does for the rest of a partial write. REQUIRES: no other write in progress.
  virtual std::optional<Result<std::size_t, IoError>> write_now(std::span<const boost::asio::const_buffer> buffers) {
    (void)buffers;
    return std::nullopt;
  }
};

class PipeConnection {
 public:
  virtual ~PipeConnection() = default;

  // The halves; each keeps the connection alive.
  virtual std::shared_ptr<PipeReader> reader() = 0;
  virtual std::shared_ptr<PipeWriter> writer() = 0;

  // The clock that deadlines of this connection are measured on.
  virtual const SteadyClock& clock() const = 0;

  // The strand that every touch of the stream runs on. Coroutines that serve the connection run
  // there too, so that their reads and writes start and complete without changing threads.
  virtual boost::asio::any_io_executor executor() const = 0;

  // Ends the connection for both sides: operations in progress complete with an error and later
  // ones fail. Idempotent. Dropping the last reference to the connection and its halves also
  // closes it.
  virtual void close() = 0;
};

}  // namespace drovelith::ipc
