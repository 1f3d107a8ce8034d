/*
 * Plays scripted HTTP responses to real clients from a single background thread. That thread runs
 * the io_context: an accept loop starts one coroutine per connection, which reads a request,
 * records it, asks the handler for a script and writes that script out. Test threads meet the
 * server thread in state guarded by one mutex, and a condition variable wakes them when a request
 * or a closed connection is noted. The free functions at the end build scripts, cut bodies into
 * pieces and load fixtures.
 */
#include "tests/support/loopback_http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#ifdef DROVELITH_LOOPBACK_TLS
#include <boost/asio/ssl.hpp>
#endif
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cctype>
#include <stdexcept>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef DROVELITH_TEST_FIXTURES_DIR
#error "DROVELITH_TEST_FIXTURES_DIR must name tests/support/fixtures"
#endif

namespace drovelith::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for negative values, which a plain char above
    // 127 can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// so a vanished client is an ordinary branch.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

struct LoopbackHttpServer::Impl {
  // Declared before the acceptor, and so destroyed after it, because the acceptor is bound to this
  // context.
  asio::io_context ioc;
#ifdef DROVELITH_LOOPBACK_TLS
  std::optional<asio::ssl::context> tls;
#else
  std::optional<int> tls;  // never set: no TLS in this build
#endif
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  std::uint16_t port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Handler handler;                        // guarded by mu
  std::vector<RecordedRequest> requests;  // guarded by mu
  std::size_t peer_closed = 0;            // guarded by mu

  void note_peer_closed() {
    {
      std::lock_guard lk(mu);
      ++peer_closed;
    }
    // Both wait functions share cv with different conditions, hence notify_all; the lock is
    // already released, so a woken thread can take it at once.
    cv.notify_all();
  }

  // Records the request before the handler runs, so wait_for_requests can return while the
  // response is still unwritten. The handler is copied and called without mu, which lets it call
  // set_handler or requests() itself without deadlock.
  ScriptedResponse respond(const RecordedRequest& req) {
    Handler h;
    {
      std::lock_guard lk(mu);
      requests.push_back(req);
      h = handler;
    }
    cv.notify_all();
    if (!h) return json_response(404, "Not Found", "{}");
    return h(req);
  }

  asio::awaitable<void> pause(std::chrono::milliseconds d) {
    if (d.count() <= 0) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(kTuple);
  }

  // Waits until the client closes the connection (anything it sends is ignored).
  template <class Stream>
  asio::awaitable<void> wait_for_close(Stream& sock) {
    char scratch[512];
    for (;;) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(scratch), kTuple);
      if (ec) {
        note_peer_closed();
        co_return;
      }
    }
  }

  // Plays one response; false when the connection must end afterwards.
  template <class Stream>
  asio::awaitable<bool> play(Stream& sock, const ScriptedResponse& r) {
    co_await pause(r.head_delay);
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason + "\r\n";
    for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
    if (r.chunked) {
      head += "Transfer-Encoding: chunked\r\n\r\n";
      if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(head), kTuple); ec) co_return false;
      for (const auto& piece : r.pieces) {
        co_await pause(piece.delay);
        if (piece.bytes.empty()) continue;  // an empty chunk would end the body
        std::ostringstream size;
        // Chunk sizes are hexadecimal on the wire: a 26-byte piece is announced as "1a".
        size << std::hex << piece.bytes.size();
        std::string chunk = size.str() + "\r\n" + piece.bytes + "\r\n";
        if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(chunk), kTuple); ec) {
          note_peer_closed();
          co_return false;
        }
      }
    } else if (r.separate_writes) {
      // The length goes out in the head before the first piece, so it is summed up front: pieces
      // of 3 and 5 bytes announce 8.
      std::size_t total = 0;
      for (const auto& piece : r.pieces) total += piece.bytes.size();
      head += "Content-Length: " + std::to_string(total) + "\r\n\r\n";
      if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(head), kTuple); ec) co_return false;
      for (const auto& piece : r.pieces) {
        co_await pause(piece.delay);
        if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(piece.bytes), kTuple); ec) {
          note_peer_closed();
          co_return false;
        }
      }
    } else {
      std::string body;
      // The pauses add up here before anything is sent, because head and body leave in a single
      // write.
      for (const auto& piece : r.pieces) {
        co_await pause(piece.delay);
        body += piece.bytes;
      }
      head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      // The announced length was taken from the full body, so the client is left waiting for bytes
      // that never come: a 10-byte body announces 10 and sends 5.
      if (r.end == BodyEnd::Cut) body.resize(body.size() / 2);
      std::string all = head + body;
      if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(all), kTuple); ec) co_return false;
    }
    switch (r.end) {
      case BodyEnd::Complete:
        if (r.chunked) {
          static const std::string last = "0\r\n\r\n";
          if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(last), kTuple); ec) co_return false;
        }
        co_return true;
      case BodyEnd::Cut: {
        boost::system::error_code ignored;
        // Closes the TCP socket underneath a TLS stream, so the client gets no TLS closing
        // message. Errors are ignored since the peer may already be gone.
        beast::get_lowest_layer(sock).shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(sock).close(ignored);
        co_return false;
      }
      case BodyEnd::Stall:
        // Reading is how the server notices the close, so it keeps reading although it has nothing
        // more to send.
        co_await wait_for_close(sock);
        co_return false;
    }
    co_return false;
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    boost::system::error_code ignored;
    // Turns off Nagle's algorithm, which could otherwise hold back a small piece and merge it with
    // the next.
    sock.set_option(tcp::no_delay(true), ignored);
#ifdef DROVELITH_LOOPBACK_TLS
    if (tls) {
      asio::ssl::stream<tcp::socket> stream(std::move(sock), *tls);
      // A failed handshake ends the connection without adding to peer_closed.
      if (auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple); ec) co_return;
      co_await serve_stream(stream);
      co_return;
    }
#endif
    co_await serve_stream(sock);
  }

  template <class Stream>
  asio::awaitable<void> serve_stream(Stream& sock) {
    // Lives across requests because a read may take in the beginning of the next one; a buffer per
    // request would lose those bytes.
    beast::flat_buffer buffer;
    for (;;) {
      // A Beast parser handles one message, so each request gets a new one.
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      auto [ec, n] = co_await http::async_read(sock, buffer, parser, kTuple);
      if (ec) {
        // A client that closes between two requests also lands here, as end of stream, and is
        // counted. An aborted operation comes from this side and is not.
        if (ec != asio::error::operation_aborted) note_peer_closed();
        co_return;
      }
      auto& msg = parser.get();
      RecordedRequest rec;
      rec.method = std::string(msg.method_string());
      rec.target = std::string(msg.target());
      for (const auto& f : msg) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      rec.body = msg.body();
      const bool keep_alive = msg.keep_alive();
      ScriptedResponse response = respond(rec);
      if (!co_await play(sock, response)) co_return;
      if (!keep_alive) co_return;
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      // Connections take turns on the one thread: a scripted pause holds up only its own
      // connection, but a handler that blocks stalls them all.
      asio::co_spawn(ioc, serve(std::move(sock)), asio::detached);
    }
  }
};

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : LoopbackHttpServer(std::nullopt, std::move(handler)) {}

// Everything is set up before the thread starts, so the handler needs no lock here and a throw
// leaves no thread to join. The socket already listens when the constructor returns, so clients
// can connect at once.
LoopbackHttpServer::LoopbackHttpServer(std::optional<LoopbackCertificate> tls, Handler handler)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (tls) {
#ifdef DROVELITH_LOOPBACK_TLS
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(tls->cert_pem));
    impl_->tls->use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem);
#else
    throw std::logic_error("this build has no TLS for the loopback server");
#endif
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Binding to port 0 lets the system choose, so the real port is known only after bind.
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Must be queued before run(), which returns immediately when the context has no work.
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  // Stops without resuming suspended coroutines; their frames go when the context is destroyed.
  // join() still waits for a handler that is running.
  impl_->ioc.stop();
  impl_->thread.join();
}

std::uint16_t LoopbackHttpServer::port() const { return impl_->port; }

std::string LoopbackHttpServer::base_url() const {
  return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

void LoopbackHttpServer::set_handler(Handler handler) {
  // A request already being answered keeps the handler copy it took; the new one applies from the
  // next request.
  std::lock_guard lk(impl_->mu);
  impl_->handler = std::move(handler);
}

void LoopbackHttpServer::respond_always(ScriptedResponse response) {
  set_handler([response = std::move(response)](const RecordedRequest&) { return response; });
}

std::vector<RecordedRequest> LoopbackHttpServer::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

void LoopbackHttpServer::forget_requests() {
  std::lock_guard lk(impl_->mu);
  impl_->requests.clear();
  // clear() alone keeps the vector's capacity; this asks for the memory back.
  impl_->requests.shrink_to_fit();
}

bool LoopbackHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->mu);
  // The condition is checked before sleeping, so requests recorded earlier count and the call may
  // return at once.
  return impl_->cv.wait_for(lk, limit, [&] { return impl_->requests.size() >= n; });
}

std::size_t LoopbackHttpServer::peer_closed_connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->peer_closed;
}

bool LoopbackHttpServer::wait_for_peer_closed(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->mu);
  // This count only grows, and forget_requests leaves it alone, so a later wait needs the earlier
  // count added to n.
  return impl_->cv.wait_for(lk, limit, [&] { return impl_->peer_closed >= n; });
}

ScriptedResponse sse_response(std::vector<BodyPiece> pieces, BodyEnd end) {
  ScriptedResponse r;
  r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  r.pieces = std::move(pieces);
  r.end = end;
  return r;
}

ScriptedResponse json_response(int status, std::string reason, std::string body) {
  ScriptedResponse r;
  r.status = status;
  r.reason = std::move(reason);
  r.headers = {{"Content-Type", "application/json"}};
  r.pieces = {BodyPiece{std::move(body), {}}};
  r.chunked = false;
  return r;
}

std::vector<BodyPiece> split_lines(std::string_view bytes, std::chrono::milliseconds delay) {
  std::vector<BodyPiece> out;
  while (!bytes.empty()) {
    auto nl = bytes.find('\n');
    // The line feed stays with its line: "a\nb" gives "a\n" and "b", while "a\n" gives one piece
    // with no empty one after it.
    std::size_t len = nl == std::string_view::npos ? bytes.size() : nl + 1;
    out.push_back(BodyPiece{std::string(bytes.substr(0, len)), delay});
    bytes.remove_prefix(len);
  }
  return out;
}

std::vector<BodyPiece> split_every(std::string_view bytes, std::size_t n, std::chrono::milliseconds delay) {
  std::vector<BodyPiece> out;
  // With n = 2, "abcde" becomes "ab", "cd", "e". An n of 0 would never advance i.
  for (std::size_t i = 0; i < bytes.size(); i += n) out.push_back(BodyPiece{std::string(bytes.substr(i, n)), delay});
  return out;
}

std::vector<BodyPiece> split_at(std::string_view bytes, const std::vector<std::size_t>& offsets) {
  std::vector<BodyPiece> out;
  std::size_t start = 0;
  for (std::size_t off : offsets) {
    // Skips offsets that would make an empty piece or run past the end. For "abcdef" and {2, 2, 4,
    // 9}, the second 2 and the 9 are dropped, leaving "ab", "cd", "ef".
    if (off <= start || off >= bytes.size()) continue;
    out.push_back(BodyPiece{std::string(bytes.substr(start, off - start)), {}});
    start = off;
  }
  // Runs even for empty input, which therefore yields one empty piece, where split_lines yields
  // none.
  out.push_back(BodyPiece{std::string(bytes.substr(start)), {}});
  return out;
}

std::string fixture_path(std::string_view name) {
  return std::string(DROVELITH_TEST_FIXTURES_DIR) + "/" + std::string(name);
}

std::string read_fixture(std::string_view name) {
  // Binary mode keeps line endings as stored, so byte offsets into a fixture hold on Windows too.
  std::ifstream in(fixture_path(name), std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace drovelith::testing
