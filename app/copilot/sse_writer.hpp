#pragma once
// The event stream of one run on one connection: the response head, then each event the
// producer hands to its sink as a server-sent event ("data: ", the text, a blank line), with a
// ": ping" comment whenever `keepalive_interval` passes without a write, until the producer ends
// or the client goes away.
//
// Framing: for HTTP/1.1 each write is one chunk and the body ends with the last chunk; an
// HTTP/1.0 client cannot read chunks, so it gets the bytes as they are and the end of the body is
// the end of the connection (the caller closes it).
//
// Writing: an event handed over while nothing is queued or being sent, and not hard on the heels
// of the previous write, is written at once, from the producer's step, when the socket takes it
// without waiting (the event's latency is then one system call). Otherwise it is queued, and one writer task sends whatever has gathered while the
// socket was busy in one write, so a fast model costs one write per batch rather than one per
// event. The producer waits only while kStreamBacklog bytes are queued.
//
// The client going away: a connection that becomes readable during the stream is looked at
// without blocking; an end of file or an error ends the stream at once (so an abandoned run
// stops its provider call), while bytes of a next request leave it running.
//
// Thread-safety: the stream's tasks run on the socket's executor, which must be a strand (or a
// single thread); nothing else may use the socket until stream_events completes.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <chrono>
#include <cstddef>
#include <functional>

#include "app/copilot/agent.hpp"

namespace drovelith::copilot {

inline constexpr std::size_t kStreamBacklog = 64 * 1024;

struct SseStreamOptions {
  std::chrono::milliseconds keepalive_interval{15000};
  // HTTP/1.1 chunks; false for the unframed body of an HTTP/1.0 answer.
  bool chunked = true;
};

// What fills the stream: the agent run, handed the sink.
using EventProducer = std::function<boost::asio::awaitable<void>(EventSink sink)>;

// Writes `head` (its framing set from `options.chunked`) and the stream. True when the body was
// sent whole and ended (the connection can take a next request when the head says keep-alive);
// false when the client went away or a write failed.
boost::asio::awaitable<bool> stream_events(boost::asio::ip::tcp::socket& socket,
                                           boost::beast::http::response<boost::beast::http::empty_body> head,
                                           SseStreamOptions options, EventProducer producer);

// The body of a stream holding the one event `data`.
std::string single_event_body(std::string_view data);

}  // namespace drovelith::copilot
