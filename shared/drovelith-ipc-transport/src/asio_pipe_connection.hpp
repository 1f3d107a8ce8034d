#pragma once
// AsioPipeConnection<Stream>: a PipeConnection over an Asio stream object (a Unix-domain socket,
// a Windows stream handle), shared by the platform implementations.
//
// Every touch of the stream object happens on the connection's own strand: the initiation of a
// read or a write, the alarms of their deadlines, their completions and close(). So a read and a
// write may run at once from different threads, and a deadline's cancellation can never race
// with the operation it cancels. Completions are then posted to the caller's own executor.
//
// A deadline is an alarm on the connection's SteadyClock; when it fires first it cancels the
// operation through a per-operation cancellation signal, and the operation reports Deadline
// instead of the aborted error.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <memory>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "drovelith/ipc/pipe_stream.hpp"

namespace drovelith::ipc::detail {

template <class Stream>
class AsioPipeConnection final : public PipeConnection,
                                 public PipeReader,
                                 public PipeWriter,
                                 public std::enable_shared_from_this<AsioPipeConnection<Stream>> {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  // `make_stream(strand)` builds the stream object with the strand as its executor.
  template <class MakeStream>
  static std::shared_ptr<AsioPipeConnection> create(const boost::asio::any_io_executor& ex, const SteadyClock& clock,
                                                    MakeStream&& make_stream) {
    Strand strand = boost::asio::make_strand(ex);
    return std::shared_ptr<AsioPipeConnection>(new AsioPipeConnection(strand, clock, make_stream(strand)));
  }

  std::shared_ptr<PipeReader> reader() override {
    return std::shared_ptr<PipeReader>(this->shared_from_this(), static_cast<PipeReader*>(this));
  }
  std::shared_ptr<PipeWriter> writer() override {
    return std::shared_ptr<PipeWriter>(this->shared_from_this(), static_cast<PipeWriter*>(this));
  }
  const SteadyClock& clock() const override { return clock_; }

  void close() override {
    boost::asio::dispatch(strand_, [self = this->shared_from_this()] {
      boost::system::error_code ignored;
      self->stream_.close(ignored);
    });
  }

  boost::asio::awaitable<Result<StreamOutcome, IoError>> read_some(std::span<std::uint8_t> buffer,
                                                                   Deadline deadline) override {
    // Made outside the co_await expression: g++ 12 destroys some temporaries of such an
    // expression twice.
    auto op = run_timed(deadline, [buffer](Stream& s, auto handler) {
      s.async_read_some(boost::asio::buffer(buffer.data(), buffer.size()), std::move(handler));
    });
    auto [ec, n, timed_out] = co_await std::move(op);
    if (timed_out) co_return StreamOutcome{StreamStatus::Deadline, n};
    if (ec == boost::asio::error::eof) co_return StreamOutcome{StreamStatus::EndOfStream, 0};
    if (ec) co_return Err{IoError::from_os(ec)};
    co_return StreamOutcome{StreamStatus::Done, n};
  }

  boost::asio::awaitable<Result<StreamOutcome, IoError>> write_all(std::span<const boost::asio::const_buffer> buffers,
                                                                   Deadline deadline) override {
    auto op = run_timed(deadline, [buffers](Stream& s, auto handler) {
      boost::asio::async_write(s, buffers, std::move(handler));
    });
    auto [ec, n, timed_out] = co_await std::move(op);
    if (timed_out) co_return StreamOutcome{StreamStatus::Deadline, n};
    if (ec) co_return Err{IoError::from_os(ec)};
    co_return StreamOutcome{StreamStatus::Done, n};
  }

 private:
  // One operation in flight; touched only on the strand.
  struct TimedOp {
    boost::asio::cancellation_signal signal;
    std::unique_ptr<SteadyClock::Alarm> alarm;
    bool finished = false;
    bool deadline_fired = false;
  };

  AsioPipeConnection(Strand strand, const SteadyClock& clock, Stream stream)
      : strand_(std::move(strand)), clock_(clock), stream_(std::move(stream)) {}

  // Runs `start(stream, handler)` on the strand, with the deadline's alarm, and completes on the
  // awaiting coroutine's executor with (error, bytes, whether the deadline ended it).
  template <class Start>
  auto run_timed(Deadline deadline, Start start) {
    using Signature = void(boost::system::error_code, std::size_t, bool);
    constexpr auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    return boost::asio::async_initiate<decltype(token), Signature>(
        [self = this->shared_from_this(), deadline, start = std::move(start)](auto handler) mutable {
          boost::asio::dispatch(self->strand_, [self, deadline, start = std::move(start),
                                                handler = std::move(handler)]() mutable {
            self->start_on_strand(deadline, std::move(start), std::move(handler));
          });
        },
        token);
  }

  template <class Start, class Handler>
  void start_on_strand(Deadline deadline, Start start, Handler handler) {
    auto op = std::make_shared<TimedOp>();
    if (deadline) {
      op->alarm = clock_.start_alarm(strand_, *deadline, [weak = std::weak_ptr<TimedOp>(op)] {
        auto o = weak.lock();
        if (!o || o->finished) return;
        o->deadline_fired = true;
        o->signal.emit(boost::asio::cancellation_type::terminal);
      });
    }
    auto done = [self = this->shared_from_this(), op, handler = std::move(handler)](boost::system::error_code ec,
                                                                                   std::size_t n) mutable {
      op->finished = true;
      op->alarm.reset();
      // A deadline that fired after the operation had finished changes nothing.
      const bool timed_out = op->deadline_fired && ec == boost::asio::error::operation_aborted;
      auto ex = boost::asio::get_associated_executor(handler, self->strand_);
      boost::asio::post(ex, [handler = std::move(handler), ec, n, timed_out]() mutable {
        std::move(handler)(ec, n, timed_out);
      });
    };
    start(stream_, boost::asio::bind_cancellation_slot(op->signal.slot(),
                                                       boost::asio::bind_executor(strand_, std::move(done))));
  }

  Strand strand_;
  const SteadyClock& clock_;
  Stream stream_;
};

}  // namespace drovelith::ipc::detail
