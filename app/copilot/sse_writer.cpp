#include "app/copilot/sse_writer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <cstdio>
#include <string>

#include "app/copilot/local_http.hpp"

namespace drovelith::copilot {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kSseAsTuple = asio::as_tuple(asio::use_awaitable);

// An event that follows the previous write by less than this is taken as part of a burst.
constexpr std::chrono::microseconds kBurstGap{200};

class SseWriter {
 public:
  SseWriter(tcp::socket& socket, SseStreamOptions options) : socket_(socket), options_(options) {}

  asio::awaitable<bool> run(http::response<http::empty_body> head, EventProducer producer) {
    using namespace asio::experimental::awaitable_operators;
    head.chunked(options_.chunked);
    if (!options_.chunked) head.keep_alive(false);
    http::response_serializer<http::empty_body> sr{head};
    auto [ec, n] = co_await http::async_write_header(socket_, sr, kSseAsTuple);
    if (ec) co_return false;
    // For the writes made at once (asynchronous operations work the same either way).
    socket_.non_blocking(true, ec);
    if (ec) co_return false;
    last_write_ = std::chrono::steady_clock::now();
    EventSink sink = [this](std::string data) -> asio::awaitable<bool> { co_return co_await queue_message(data); };
    co_await (producer(std::move(sink)) || keepalive() || watch_peer() || send_queued());
    if (gone_) co_return false;
    // What the writer had not taken when the run ended, then the end of the body.
    if (!tail_.empty() && !co_await write_out(tail_, false)) co_return false;
    if (!queued_.empty() && !co_await write_out(queued_)) co_return false;
    if (!options_.chunked) co_return true;
    auto [ec2, n2] = co_await asio::async_write(socket_, http::make_chunk_last(), kSseAsTuple);
    co_return !ec2;
  }

 private:
  // One batch in the stream's framing; not cancelled halfway, so that the run ending beside a
  // write never leaves half a chunk.
  asio::awaitable<bool> write_out(const std::string& batch, bool framed = true) {
    auto whole = [] { return asio::bind_cancellation_slot(asio::cancellation_slot(), kSseAsTuple); };
    boost::system::error_code ec;
    if (framed && options_.chunked) {
      std::tie(ec, std::ignore) = co_await asio::async_write(socket_, http::make_chunk(asio::buffer(batch)), whole());
    } else {
      std::tie(ec, std::ignore) = co_await asio::async_write(socket_, asio::buffer(batch), whole());
    }
    co_return !ec;
  }

  // Queues one event; false once the client has gone.
  asio::awaitable<bool> queue_message(std::string_view data) {
    bool open = !gone_;
    while (open && queued_.size() >= kStreamBacklog) {
      const bool woken = co_await wait_for(sent_);
      open = woken && !gone_;
    }
    if (open && !(queued_.empty() && tail_.empty() && !sending_ &&
                  std::chrono::steady_clock::now() - last_write_ >= kBurstGap && write_now(data))) {
      queued_ += "data: ";
      queued_ += data;
      queued_ += "\n\n";
      queue_ready_.cancel();
    }
    co_return open && !gone_;
  }

  // With nothing queued or being sent and the socket's last write kBurstGap ago, one message
  // goes out at once from the producer's own step when the socket takes it without waiting: no
  // hand-over to the writer task, whose wake was most of the latency an event gained here. The
  // events of a burst (a provider read holding many) still gather into one write. True when the message was taken (written, its
  // unwritten rest left in tail_ for the writer, or dropped for a client that has gone).
  bool write_now(std::string_view data) {
    scratch_.clear();
    const std::size_t size = data.size() + 8;
    if (options_.chunked) {
      char hex[20];
      const int n = std::snprintf(hex, sizeof hex, "%zx\r\n", size);
      scratch_.append(hex, static_cast<std::size_t>(n));
    }
    scratch_ += "data: ";
    scratch_ += data;
    scratch_ += "\n\n";
    if (options_.chunked) scratch_ += "\r\n";
    boost::system::error_code ec;
    const std::size_t n = socket_.write_some(asio::buffer(scratch_), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
    if (ec) {
      gone_ = true;
      return true;
    }
    last_write_ = std::chrono::steady_clock::now();
    if (n < scratch_.size()) {
      tail_.assign(scratch_, n);
      queue_ready_.cancel();
    }
    return true;
  }

  // Sends what is queued, batch after batch, until cancelled or the client has gone.
  asio::awaitable<void> send_queued() {
    std::string batch;
    bool live = true;
    while (live) {
      while (live && queued_.empty() && tail_.empty()) live = co_await wait_for(queue_ready_);
      // Once the stream is ending, what is queued stays for its last write.
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (!live || state.cancelled() != asio::cancellation_type::none) break;
      batch.clear();
      const bool framed = tail_.empty();
      batch.swap(framed ? queued_ : tail_);  // the rest of a message written at once goes first
      sending_ = true;
      sent_.cancel();  // the queue has room again
      const bool written = co_await write_out(batch, framed);
      sending_ = false;
      last_write_ = std::chrono::steady_clock::now();
      sent_.cancel();
      if (!written) {
        gone_ = true;
        live = false;
      }
    }
  }

  // Waits until `signal` is cancelled by another task of this stream; false when this task
  // itself is being cancelled (the stream is ending), so that no wait outlives the stream.
  static asio::awaitable<bool> wait_for(asio::steady_timer& signal) {
    const asio::cancellation_state before = co_await asio::this_coro::cancellation_state;
    bool live = before.cancelled() == asio::cancellation_type::none;
    if (live) {
      signal.expires_at(asio::steady_timer::time_point::max());
      auto [ec] = co_await signal.async_wait(kSseAsTuple);
      (void)ec;  // cancelled: either the signal or the stream's end, told apart below
      const asio::cancellation_state after = co_await asio::this_coro::cancellation_state;
      live = after.cancelled() == asio::cancellation_type::none;
    }
    co_return live;
  }

  asio::awaitable<void> keepalive() {
    const auto interval = options_.keepalive_interval;
    asio::steady_timer timer(socket_.get_executor());
    for (;;) {
      timer.expires_at(last_write_ + interval);
      co_await timer.async_wait(asio::use_awaitable);
      if (gone_) co_return;
      const auto now = std::chrono::steady_clock::now();
      if (now - last_write_ < interval) continue;
      // A queue that is still waiting for the socket is no silence.
      if (queued_.empty() && !sending_) {
        queued_ += ": ping\n\n";
        queue_ready_.cancel();
      }
      last_write_ = now;
    }
  }

  // Completes when the client has closed its side (or the connection broke), so that an
  // abandoned stream stops its run at once rather than at its next write.
  asio::awaitable<void> watch_peer() {
    const bool left = co_await peer_left(socket_);
    if (left) gone_ = true;
  }

  tcp::socket& socket_;
  const SseStreamOptions options_;
  std::chrono::steady_clock::time_point last_write_;
  std::string queued_;  // messages, framed when taken
  std::string tail_;    // the unwritten rest of a message written at once, already framed
  std::string scratch_;
  bool sending_ = false;
  bool gone_ = false;
  asio::steady_timer queue_ready_{socket_.get_executor()};  // cancelled when something is queued
  asio::steady_timer sent_{socket_.get_executor()};         // cancelled when a batch is taken and written
};

}  // namespace

asio::awaitable<bool> stream_events(tcp::socket& socket, http::response<http::empty_body> head,
                                    SseStreamOptions options, EventProducer producer) {
  SseWriter writer(socket, options);
  co_return co_await writer.run(std::move(head), std::move(producer));
}

std::string single_event_body(std::string_view data) {
  std::string out;
  out.reserve(data.size() + 8);
  out += "data: ";
  out += data;
  out += "\n\n";
  return out;
}

}  // namespace drovelith::copilot
