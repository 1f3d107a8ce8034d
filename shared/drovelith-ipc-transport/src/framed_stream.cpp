#include "drovelith/ipc/framed_stream.hpp"

#include <array>
#include <cassert>
#include <utility>
#include <variant>

namespace drovelith::ipc {

namespace asio = boost::asio;

std::string ReceiveFailure::message() const {
  switch (kind_) {
    case Kind::Closed: return "Connection closed";
    case Kind::Error: return "Receive error: " + error_->message();
    case Kind::TimedOut: break;
  }
  return "Receive timeout";
}

std::string SendFailure::message() const {
  if (kind_ == Kind::TimedOut) return "Send timeout";
  return "Send failed: " + error_->message();
}

FramedReader::FramedReader(std::shared_ptr<PipeReader> reader, const SteadyClock& clock, std::size_t read_size)
    : reader_(std::move(reader)), clock_(clock), read_size_(read_size) {
  assert(read_size > 0);
}

asio::awaitable<Result<Frame, ReceiveFailure>> FramedReader::receive(std::optional<SteadyClock::duration> limit) {
  if (final_) co_return Err{*final_};
  const Deadline deadline = deadline_after(limit);
  for (;;) {
    if (auto ready = buffered()) co_return std::move(*ready);
    auto read = co_await read_more(deadline);
    if (auto failed = took(std::move(read))) co_return Err{std::move(*failed)};
  }
}

std::optional<Result<Frame, ReceiveFailure>> FramedReader::buffered() {
  if (final_) return Result<Frame, ReceiveFailure>(Err{*final_});
  auto next = decoder_.next();
  if (!next) {
    final_ = ReceiveFailure::error(std::move(next).error());
    return Result<Frame, ReceiveFailure>(Err{*final_});
  }
  if (auto* frame = std::get_if<Frame>(&*next)) return Result<Frame, ReceiveFailure>(std::move(*frame));
  if (std::holds_alternative<EndOfStream>(*next)) {
    final_ = ReceiveFailure::closed();
    return Result<Frame, ReceiveFailure>(Err{*final_});
  }
  return std::nullopt;
}

std::optional<ReceiveFailure> FramedReader::took(Result<HeldBytes, IoError> read) {
  if (!read) {
    final_ = ReceiveFailure::error(std::move(read).error());
    return final_;
  }
  switch (read->status) {
    case StreamStatus::Deadline:
      return ReceiveFailure::timed_out();
    case StreamStatus::EndOfStream:
      decoder_.finish();
      break;
    case StreamStatus::Done:
      // The bytes are fed straight from the connection's buffer, without a copy of their own.
      decoder_.feed(read->bytes);
      break;
  }
  return std::nullopt;
}

FramedWriter::FramedWriter(std::shared_ptr<PipeWriter> writer, const SteadyClock& clock)
    : writer_(std::move(writer)), clock_(clock) {}

asio::awaitable<Result<void, SendFailure>> FramedWriter::send(std::span<const std::uint8_t> payload,
                                                              std::optional<SteadyClock::duration> limit) {
  if (broken_) co_return Err{broken_failure()};
  auto header = encode_frame_header(payload.size());
  if (!header) co_return Err{SendFailure::error(std::move(header).error())};
  const std::array<asio::const_buffer, 2> pieces{asio::buffer(*header), asio::buffer(payload.data(), payload.size())};
  co_return co_await write(pieces, limit);
}

asio::awaitable<Result<void, SendFailure>> FramedWriter::send_frame(std::span<const std::uint8_t> frame,
                                                                    std::optional<SteadyClock::duration> limit) {
  if (broken_) co_return Err{broken_failure()};
  assert(frame.size() >= kFrameHeaderLength);
  auto header = encode_frame_header(frame.size() - kFrameHeaderLength);
  if (!header) co_return Err{SendFailure::error(std::move(header).error())};
  const std::array<asio::const_buffer, 1> pieces{asio::buffer(frame.data(), frame.size())};
  co_return co_await write(pieces, limit);
}

std::optional<std::size_t> FramedWriter::send_frame_now(std::span<const std::uint8_t> frame) {
  if (broken_) return std::nullopt;
  assert(frame.size() >= kFrameHeaderLength);
  if (!encode_frame_header(frame.size() - kFrameHeaderLength)) return std::nullopt;
  const std::array<asio::const_buffer, 1> pieces{asio::buffer(frame.data(), frame.size())};
  auto now = writer_->write_now(pieces);
  if (!now) return std::nullopt;
  if (!now->ok()) {
    // How much went out before the failure is unknown: the frame's send reports it as broken.
    broken_ = true;
    return std::nullopt;
  }
  if (**now == 0) return std::nullopt;
  return **now;
}

asio::awaitable<Result<void, SendFailure>> FramedWriter::send_rest(std::span<const std::uint8_t> frame,
                                                                   std::size_t sent,
                                                                   std::optional<SteadyClock::duration> limit) {
  assert(sent > 0 && sent < frame.size());
  const Deadline deadline = limit ? Deadline(clock_.deadline_after(*limit)) : std::nullopt;
  const std::array<asio::const_buffer, 1> pieces{asio::buffer(frame.data() + sent, frame.size() - sent)};
  auto written = co_await writer_->write_all(pieces, deadline);
  if (!written) {
    broken_ = true;
    co_return Err{SendFailure::error(std::move(written).error())};
  }
  if (written->status == StreamStatus::Deadline) {
    broken_ = true;
    co_return Err{SendFailure::timed_out()};
  }
  co_return Result<void, SendFailure>{};
}

SendFailure FramedWriter::broken_failure() {
  return SendFailure::error(IoError::custom(IoErrorKind::BrokenPipe, "stream unusable after an incomplete write"));
}

asio::awaitable<Result<void, SendFailure>> FramedWriter::write(std::span<const asio::const_buffer> pieces,
                                                               std::optional<SteadyClock::duration> limit) {
  const Deadline deadline = limit ? Deadline(clock_.deadline_after(*limit)) : std::nullopt;
  // Usually the stream takes the whole frame at once, in this step; the rest of a partial write
  // goes the usual way.
  std::vector<asio::const_buffer> rest;
  bool sent_some = false;
  if (auto now = writer_->write_now(pieces)) {
    if (!now->ok()) {
      broken_ = true;
      co_return Err{SendFailure::error(std::move(*now).error())};
    }
    std::size_t skip = **now;
    if (skip == asio::buffer_size(pieces)) co_return Result<void, SendFailure>{};
    sent_some = skip > 0;
    if (skip > 0) {
      for (const auto& b : pieces) {
        if (skip >= b.size()) {
          skip -= b.size();
          continue;
        }
        rest.push_back(b + skip);
        skip = 0;
      }
      pieces = rest;
    }
  }
  auto written = co_await writer_->write_all(pieces, deadline);
  if (!written) {
    broken_ = true;
    co_return Err{SendFailure::error(std::move(written).error())};
  }
  if (written->status == StreamStatus::Deadline) {
    if (sent_some || written->bytes > 0) broken_ = true;
    co_return Err{SendFailure::timed_out()};
  }
  co_return Result<void, SendFailure>{};
}

}  // namespace drovelith::ipc
