#pragma once
// What every loopback HTTP service of the program shares (the copilot service, the MCP
// endpoint): an acceptor on 127.0.0.1 that keeps its connections so that close() ends them, and a
// connection base that answers only this user's processes and closes connections that stall.
//
// A connection first waits for its peer's first bytes (idle time) and then checks that the peer
// belongs to this user (the socket-diagnostics query of platform/loopback_peer.hpp); another
// account's connection is closed before anything of it is read. Then requests are read one after another: waiting for a request's first byte is idle
// time (`idle_limit`), and once it is there its headers must arrive within `request_limit`; a
// service moves the deadline on (arm) once it has what it needs, e.g. before a long answer.
// A deadline that passes closes the connection. 0 means no limit.
//
// Thread-safety: a connection runs on one strand (the one its socket was accepted on); the
// listener's accept loop and close() share a strand of their own.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drovelith/support/result.hpp"

namespace drovelith::copilot {

struct LocalHttpLimits {
  std::chrono::milliseconds request_limit{30000};
  std::chrono::milliseconds idle_limit{60000};
};

class LocalHttpConnection {
 public:
  LocalHttpConnection(boost::asio::ip::tcp::socket socket, LocalHttpLimits limits);
  virtual ~LocalHttpConnection() = default;
  LocalHttpConnection(const LocalHttpConnection&) = delete;
  LocalHttpConnection& operator=(const LocalHttpConnection&) = delete;

  // The same-user check, then requests until the peer leaves, an answer says to close, or a
  // deadline passes.
  boost::asio::awaitable<void> serve();
  // Shuts the socket down and closes it; on the connection's strand.
  void shut();

  boost::asio::ip::tcp::socket& socket() { return socket_; }

 protected:
  // Answers one request whose header has been read (its body may still be unread); false when
  // the connection is to be closed.
  virtual boost::asio::awaitable<bool> answer(boost::beast::http::request_parser<boost::beast::http::string_body>& parser) = 0;

  // Moves the connection's deadline to `limit` from now (0: none).
  void arm(std::chrono::milliseconds limit);

  // After an answer sent before the request's body was read: stops sending and reads what the
  // client still sends (up to `bound` bytes, at most 2 s), so that closing does not reset the
  // connection before the client has read the answer; then closes.
  boost::asio::awaitable<void> drain_and_close(std::size_t bound);

  boost::beast::flat_buffer& buffer() { return buffer_; }

 private:
  boost::asio::awaitable<void> admit_and_serve();
  boost::asio::awaitable<void> serve_requests();
  boost::asio::awaitable<void> watchdog();
  boost::asio::awaitable<bool> peer_is_same_user();

  boost::asio::ip::tcp::socket socket_;
  LocalHttpLimits limits_;
  boost::beast::flat_buffer buffer_;
  std::chrono::steady_clock::time_point deadline_;
  boost::asio::steady_timer deadline_timer_;
};

// Completes with true once the peer of `socket` has closed its side or the connection broke, so
// that work done for a client that went away can stop at once rather than at its answer; with
// false when cancelled. Bytes the peer sends meanwhile (a next request) mean it is still there:
// the wait then lasts until cancelled. Reads nothing. REQUIRES: on the socket's strand.
boost::asio::awaitable<bool> peer_left(boost::asio::ip::tcp::socket& socket);

// The listening side: binds 127.0.0.1, accepts on a strand per connection and serves each with
// the connection `make` gives for its socket.
class LocalHttpListener : public std::enable_shared_from_this<LocalHttpListener> {
 public:
  using MakeConnection = std::function<std::shared_ptr<LocalHttpConnection>(boost::asio::ip::tcp::socket)>;

  LocalHttpListener(boost::asio::any_io_executor executor, MakeConnection make);

  // Binds 127.0.0.1:`port` (0: one the system picks) and listens. The error is the system's text;
  // an address in use is "Address already in use".
  Result<void, std::string> bind(std::uint16_t port);
  std::uint16_t port() const { return port_; }
  // Starts the accept loop (once, after bind).
  void start();
  // Stops accepting and closes every connection.
  void close();

 private:
  boost::asio::awaitable<void> accept_loop();

  boost::asio::any_io_executor executor_;
  boost::asio::any_io_executor accept_strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  MakeConnection make_;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  bool closed_ = false;                                          // guarded by mu_
  std::vector<std::weak_ptr<LocalHttpConnection>> connections_;  // guarded by mu_
};

}  // namespace drovelith::copilot
