#pragma once
// AsioPipeConnection<Stream>: a PipeConnection over an Asio stream object (a Unix-domain socket,
// a Windows stream handle), shared by the platform implementations.
//
// Every touch of the stream object and of the connection's state happens on the connection's
// own strand: the initiation of a read or a write, the alarms of their deadlines, their
// completions and close(). So a read and a write may run at once from different threads, and a
// deadline can never race with the operation it ends. Completions are dispatched to the caller's
// executor: a caller on the strand is resumed right there, without another trip through the
// scheduler.
//
// The read side keeps one OS read in progress into the connection's own buffer. A read whose
// deadline passes first is answered with Deadline and the OS read goes on; the bytes it brings
// wait for the next read. The end of the stream or an OS error is kept and reported again by
// every later read, once the bytes before it are taken.
//
// The OS read is the stream's own async_read_some into the connection's buffer, for sockets as
// for pipes: on a socket Asio first tries the read at once and only then waits in the reactor,
// which reads on readiness. A separate readiness wait would re-arm the socket's registration
// (one more system call per read) each time it starts.
//
// A write the socket takes whole at once is done there and then, on the strand, and completes
// without a trip through the scheduler.
//
// Deadlines are served by one alarm per half, left armed when an operation ends early: a later
// operation's deadline is later still, so the alarm only needs to move when it fires before the
// deadline in force (it is then set to that deadline). A burst of short operations therefore
// starts and cancels no timer per operation. A write whose deadline passes is cancelled through
// the half's cancellation signal and reports Deadline instead of the aborted error.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include <memory>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "drovelith/ipc/pipe_stream.hpp"
#include "drovelith/support/recycled.hpp"

namespace drovelith::ipc::detail {

// The connection's strand sits on `Inner`: the io_context's own executor where the connection is
// made on one (so that the strand's queries and hand-offs are direct calls), any executor
// otherwise. make_asio_pipe_connection chooses.
template <class Stream, class Inner = boost::asio::any_io_executor>
class AsioPipeConnection final : public PipeConnection,
                                 public PipeReader,
                                 public PipeWriter,
                                 public std::enable_shared_from_this<AsioPipeConnection<Stream, Inner>> {
 public:
  using Strand = boost::asio::strand<Inner>;

  // `make_stream(strand)` builds the stream object with the strand as its executor.
  template <class MakeStream>
  static std::shared_ptr<AsioPipeConnection> create(const Inner& ex, const SteadyClock& clock,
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
  boost::asio::any_io_executor executor() const override { return strand_; }

  void close() override {
    boost::asio::dispatch(strand_, [self = this->shared_from_this()] {
      boost::system::error_code ignored;
      self->stream_.close(ignored);
      // The operations in progress end with the close's error; nothing is left to time.
      self->read_ticker_.stop();
      self->write_ticker_.stop();
    });
  }

  // Each read is one Asio operation whose completion is the read's result, without a coroutine
  // frame of its own between the caller and the connection.
  boost::asio::awaitable<Result<StreamOutcome, IoError>> read_some(std::span<std::uint8_t> buffer,
                                                                   Deadline deadline) override {
    return start_read<Result<StreamOutcome, IoError>>(buffer.size(), buffer.data(), deadline,
                                                      [](boost::system::error_code ec, Bytes bytes, bool timed_out) {
                                                        return Result<StreamOutcome, IoError>(
                                                            outcome(ec, timed_out, [&] {
                                                              return StreamOutcome{StreamStatus::Done, bytes.size()};
                                                            }));
                                                      });
  }

  boost::asio::awaitable<Result<HeldBytes, IoError>> read_held(std::size_t max, Deadline deadline) override {
    return start_read<Result<HeldBytes, IoError>>(max, nullptr, deadline,
                                                  [](boost::system::error_code ec, Bytes bytes, bool timed_out) {
                                                    return Result<HeldBytes, IoError>(outcome(ec, timed_out, [&] {
                                                      return HeldBytes{StreamStatus::Done, bytes};
                                                    }));
                                                  });
  }

  std::optional<Result<std::size_t, IoError>> write_now(std::span<const boost::asio::const_buffer> buffers) override {
    if constexpr (kWritesNow) {
      if (!strand_.running_in_this_thread()) return std::nullopt;
      boost::system::error_code ec;
      if (!stream_.non_blocking()) stream_.non_blocking(true, ec);
      const std::size_t n = ec ? 0 : boost::asio::write(stream_, buffers, ec);
      if (ec && ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) {
        return Result<std::size_t, IoError>(Err{IoError::from_os(ec)});
      }
      return Result<std::size_t, IoError>(n);
    } else {
      (void)buffers;
      return std::nullopt;
    }
  }

  boost::asio::awaitable<Result<StreamOutcome, IoError>> write_all(std::span<const boost::asio::const_buffer> buffers,
                                                                   Deadline deadline) override {
    auto op = start_write(buffers, deadline);
    auto [ec, n, timed_out] = co_await std::move(op);
    if (timed_out) co_return StreamOutcome{StreamStatus::Deadline, n};
    if (ec) co_return Err{IoError::from_os(ec)};
    co_return StreamOutcome{StreamStatus::Done, n};
  }

 private:
  using Bytes = std::span<const std::uint8_t>;

  // The alarm of one half (see the file comment). Touched only on the strand.
  struct Ticker {
    std::unique_ptr<SteadyClock::Alarm> alarm;
    SteadyClock::time_point at{};
    bool armed = false;
    std::uint64_t generation = 0;  // tells a late call of a replaced alarm from the current one

    void stop() {
      alarm.reset();
      armed = false;
      ++generation;
    }
  };

  // What a read's completion means: the deadline, the end of the stream, an OS error, or `done()`.
  template <class Done>
  static auto outcome(boost::system::error_code ec, bool timed_out, Done done)
      -> Result<decltype(done()), IoError> {
    using Value = decltype(done());
    if (timed_out) return Value{StreamStatus::Deadline, {}};
    if (ec == boost::asio::error::eof) return Value{StreamStatus::EndOfStream, {}};
    if (ec) return Err{IoError::from_os(ec)};
    return done();
  }

  // Whether `ex`, a handler's executor, is the connection's strand `strand`, which the caller is
  // running on: the handler may then be called in place.
  template <class Executor>
  static bool on_this_strand(const Executor& ex, const Strand& strand) {
    if constexpr (std::is_same_v<Executor, Strand>) {
      return ex == strand;
    } else if constexpr (std::is_same_v<Executor, boost::asio::any_io_executor>) {
      const Strand* target = ex.template target<Strand>();
      return target != nullptr && *target == strand;
    } else {
      return false;
    }
  }

  // The read waiting for bytes. Touched only on the strand. One is made per read.
  struct ReadWait : Recycled {
    virtual ~ReadWait() = default;
    // Hands the outcome to the awaiting coroutine. REQUIRES: on the strand; called once.
    virtual void deliver(boost::system::error_code ec, Bytes bytes, bool timed_out) = 0;
    std::size_t max = 0;
    std::uint8_t* copy_to = nullptr;  // read_some's buffer; null for read_held
    Deadline deadline;
  };

  template <class Handler, class Map>
  struct ReadWaitOf final : ReadWait {
    ReadWaitOf(Handler h, Map m, const Strand& s) : handler(std::move(h)), map(std::move(m)), strand(&s) {}
    void deliver(boost::system::error_code ec, Bytes bytes, bool timed_out) override {
      auto ex = boost::asio::get_associated_executor(handler, *strand);
      if (on_this_strand(ex, *strand)) {
        // What dispatch would do here, without its type-erased trip.
        std::move(handler)(map(ec, bytes, timed_out));
        return;
      }
      boost::asio::dispatch(ex, [h = std::move(handler), r = map(ec, bytes, timed_out)]() mutable {
        std::move(h)(std::move(r));
      });
    }
    Handler handler;
    Map map;
    // The connection's own: a wait is delivered only by its connection, which outlives it.
    const Strand* strand;
  };

  AsioPipeConnection(Strand strand, const SteadyClock& clock, Stream stream)
      : strand_(std::move(strand)), clock_(clock), stream_(std::move(stream)) {}

  // A stream made on the strand itself completes its operations there: Asio then tracks one
  // executor per operation, the stream's, where a handler bound to the strand has it track two,
  // each copy of a strand a reference count taken and given back.
  static constexpr bool kStreamOnStrand = requires { requires std::is_same_v<typename Stream::executor_type, Strand>; };

  // `h`, run on the strand when an operation of the stream completes.
  template <class H>
  auto completing_on_strand(H h) {
    if constexpr (kStreamOnStrand) {
      return h;
    } else {
      return boost::asio::bind_executor(strand_, std::move(h));
    }
  }

  // Runs `fn(self)` on the strand: at once when the caller is on it already (the caller then
  // holds the connection, so no reference is taken for the call).
  template <class Fn>
  void on_strand(Fn fn) {
    if (strand_.running_in_this_thread()) {
      fn(*this);
      return;
    }
    boost::asio::dispatch(strand_, [self = this->shared_from_this(), fn = std::move(fn)]() mutable { fn(*self); });
  }

  // Keeps `t`'s alarm armed no later than `deadline`; `fired` runs on the strand when it goes off.
  void arm(Ticker& t, SteadyClock::time_point deadline, void (AsioPipeConnection::*fired)(std::uint64_t)) {
    if (t.armed && t.at <= deadline) return;
    const std::uint64_t generation = ++t.generation;
    t.at = deadline;
    t.armed = true;
    t.alarm = clock_.start_alarm(strand_, deadline, [weak = this->weak_from_this(), fired, generation] {
      if (auto self = weak.lock()) ((*self).*fired)(generation);
    });
  }

  // --- reading ---

  // A read as an awaitable operation completing with `map(ec, bytes, timed_out)`.
  template <class R, class Map>
  boost::asio::awaitable<R> start_read(std::size_t max, std::uint8_t* copy_to, Deadline deadline, Map map) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(R)>(
        [this, max, copy_to, deadline, map](auto handler) {
          using Handler = decltype(handler);
          auto wait = std::make_unique<ReadWaitOf<Handler, Map>>(std::move(handler), map, strand_);
          wait->max = max;
          wait->copy_to = copy_to;
          wait->deadline = deadline;
          on_strand([wait = std::move(wait)](AsioPipeConnection& self) mutable { self.begin_read(std::move(wait)); });
        },
        boost::asio::use_awaitable);
  }

  void begin_read(std::unique_ptr<ReadWait> wait) {
    if (held_begin_ < held_end_ || read_end_) {
      hand_over(std::move(wait));
      return;
    }
    if (!reading_) {
      held_begin_ = held_end_ = 0;
      if (buffer_.size() < wait->max) buffer_.resize(wait->max);
      reading_ = true;
      auto buffer = boost::asio::buffer(buffer_.data(), std::min(buffer_.size(), wait->max));
      stream_.async_read_some(buffer, completing_on_strand([self = this->shared_from_this()](
                                          boost::system::error_code ec, std::size_t n) { self->read_done(ec, n); }));
    }
    const Deadline deadline = wait->deadline;
    read_wait_ = std::move(wait);
    if (deadline) arm(read_ticker_, *deadline, &AsioPipeConnection::read_alarm);
  }

  void read_done(boost::system::error_code ec, std::size_t n) {
    reading_ = false;
    if (ec) {
      read_end_ = ec;
    } else {
      held_end_ += n;
    }
    if (read_wait_) hand_over(std::move(read_wait_));
  }

  // Gives `wait` the bytes held, or else the end. REQUIRES: bytes held or the end reached.
  void hand_over(std::unique_ptr<ReadWait> wait) {
    if (held_begin_ == held_end_) {
      wait->deliver(*read_end_, {}, false);
      return;
    }
    const std::size_t n = std::min(held_end_ - held_begin_, wait->max);
    std::uint8_t* from = buffer_.data() + held_begin_;
    held_begin_ += n;
    if (wait->copy_to != nullptr) {
      std::memcpy(wait->copy_to, from, n);
      wait->deliver({}, Bytes(wait->copy_to, n), false);
    } else {
      // Valid until the next read: only a read started by that call writes into the buffer.
      wait->deliver({}, Bytes(from, n), false);
    }
  }

  void read_alarm(std::uint64_t generation) {
    if (generation != read_ticker_.generation) return;
    read_ticker_.armed = false;
    if (!read_wait_ || !read_wait_->deadline) return;
    if (*read_wait_->deadline <= clock_.now()) {
      // The OS read goes on; what it brings waits for the next read.
      std::unique_ptr<ReadWait> wait = std::move(read_wait_);
      wait->deliver({}, {}, true);
      return;
    }
    arm(read_ticker_, *read_wait_->deadline, &AsioPipeConnection::read_alarm);
  }

  // --- writing ---

  auto start_write(std::span<const boost::asio::const_buffer> buffers, Deadline deadline) {
    using Signature = void(boost::system::error_code, std::size_t, bool);
    constexpr auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    return boost::asio::async_initiate<decltype(token), Signature>(
        [this, buffers, deadline](auto handler) mutable {
          this->on_strand([buffers, deadline, handler = std::move(handler)](AsioPipeConnection& self) mutable {
            self.begin_write(buffers, deadline, std::move(handler));
          });
        },
        token);
  }

  template <class Handler>
  void begin_write(std::span<const boost::asio::const_buffer> buffers, Deadline deadline, Handler handler) {
    std::size_t done_now = 0;
    if constexpr (kWritesNow) {
      // Usually the socket takes the whole frame at once: written here, on the strand, the write
      // completes without a trip through the scheduler, which would wake another thread of the
      // runtime. Bounded, because the writer, resumed inline, may write again at once.
      if (write_depth_ < kMaxInlineWrites) {
        boost::system::error_code ec;
        if (!stream_.non_blocking()) stream_.non_blocking(true, ec);
        if (!ec) done_now = boost::asio::write(stream_, buffers, ec);
        if (ec != boost::asio::error::would_block) {
          ++write_depth_;
          finish_write(handler, ec, done_now);
          --write_depth_;
          return;
        }
      }
    }
    write_deadline_ = deadline;
    write_timed_out_ = false;
    if (deadline) arm(write_ticker_, *deadline, &AsioPipeConnection::write_alarm);
    auto done = [self = this->shared_from_this(), handler = std::move(handler), done_now](
                    boost::system::error_code ec, std::size_t n) mutable {
      self->write_deadline_.reset();
      // A deadline that passed after the write had finished changes nothing.
      const bool timed_out = self->write_timed_out_ && ec == boost::asio::error::operation_aborted;
      self->finish_write(handler, ec, done_now + n, timed_out);
    };
    auto completion = boost::asio::bind_cancellation_slot(write_cancel_.slot(), completing_on_strand(std::move(done)));
    if (done_now == 0) {
      boost::asio::async_write(stream_, buffers, std::move(completion));
      return;
    }
    // The socket took part of it: the rest goes the usual way.
    std::vector<boost::asio::const_buffer> rest;
    std::size_t skip = done_now;
    for (const auto& b : buffers) {
      if (skip >= b.size()) {
        skip -= b.size();
        continue;
      }
      rest.push_back(b + skip);
      skip = 0;
    }
    boost::asio::async_write(stream_, std::move(rest), std::move(completion));
  }

  // Hands the outcome to the awaiting coroutine, on its executor: at once when that is the strand.
  template <class Handler>
  void finish_write(Handler& handler, boost::system::error_code ec, std::size_t n, bool timed_out = false) {
    auto ex = boost::asio::get_associated_executor(handler, strand_);
    if (on_this_strand(ex, strand_)) {
      std::move(handler)(ec, n, timed_out);
      return;
    }
    boost::asio::dispatch(ex, [handler = std::move(handler), ec, n, timed_out]() mutable {
      std::move(handler)(ec, n, timed_out);
    });
  }

  void write_alarm(std::uint64_t generation) {
    if (generation != write_ticker_.generation) return;
    write_ticker_.armed = false;
    if (!write_deadline_ || write_timed_out_) return;
    if (*write_deadline_ <= clock_.now()) {
      write_timed_out_ = true;
      write_cancel_.emit(boost::asio::cancellation_type::terminal);
      return;
    }
    arm(write_ticker_, *write_deadline_, &AsioPipeConnection::write_alarm);
  }

  // Streams with a non-blocking mode (sockets) are written at once where they can take the bytes.
  static constexpr bool kWritesNow = requires(Stream& s, boost::system::error_code& ec) {
    s.non_blocking(true, ec);
    s.non_blocking();
  };
  static constexpr int kMaxInlineWrites = 8;
  // Writes completed inline and not yet returned from, on this thread.
  static inline thread_local int write_depth_ = 0;

  Strand strand_;
  const SteadyClock& clock_;
  Stream stream_;

  // Reading; touched only on the strand.
  std::vector<std::uint8_t> buffer_;  // where the OS read lands
  std::size_t held_begin_ = 0;        // bytes [held_begin_, held_end_) arrived and are not taken
  std::size_t held_end_ = 0;
  bool reading_ = false;              // an OS read is in progress
  std::optional<boost::system::error_code> read_end_;  // eof or the OS error, once reached
  std::unique_ptr<ReadWait> read_wait_;
  Ticker read_ticker_;

  // Writing; touched only on the strand.
  Deadline write_deadline_;  // of the write in progress
  bool write_timed_out_ = false;
  boost::asio::cancellation_signal write_cancel_;
  Ticker write_ticker_;
};

// A connection whose strand runs on `ex`'s io_context. An executor that is itself a strand (the
// caller's) is looked through: the connection's state is touched only on its own strand, which
// needs no other around it. `make_stream(strand)` as for create.
// Without `Stream`, the stream type is what `make_stream` returns for each kind of strand.
template <class Stream = void, class MakeStream>
std::shared_ptr<PipeConnection> make_asio_pipe_connection(const boost::asio::any_io_executor& ex,
                                                          const SteadyClock& clock, MakeStream&& make_stream) {
  using Plain = boost::asio::io_context::executor_type;
  const auto made = [&]<class Inner>(const Inner& inner) -> std::shared_ptr<PipeConnection> {
    using Made = std::conditional_t<
        std::is_void_v<Stream>,
        std::decay_t<std::invoke_result_t<MakeStream&, const boost::asio::strand<Inner>&>>, Stream>;
    return AsioPipeConnection<Made, Inner>::create(inner, clock, make_stream);
  };
  boost::asio::any_io_executor base = ex;
  while (const auto* strand = base.target<boost::asio::strand<boost::asio::any_io_executor>>()) {
    boost::asio::any_io_executor inner = strand->get_inner_executor();
    base = std::move(inner);
  }
  if (const auto* strand = base.target<boost::asio::strand<Plain>>()) return made(strand->get_inner_executor());
  if (const auto* plain = base.target<Plain>()) return made(*plain);
  return made(base);
}

}  // namespace drovelith::ipc::detail
