#include "app/copilot/local_http.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>

#include <array>

#include "platform/loopback_peer.hpp"

namespace drovelith::copilot {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {
constexpr auto kLocalHttpAsTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

asio::awaitable<bool> peer_left(tcp::socket& socket) {
  for (;;) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kLocalHttpAsTuple);
    if (ec == asio::error::operation_aborted) co_return false;
    if (ec) co_return true;
    // Readiness is only a hint (it can be reported with nothing to read), so the look is a peek
    // that never waits: in non-blocking mode for this one call, put back before anything else
    // runs on the socket (a writer may rely on the mode it set).
    char byte;
    boost::system::error_code peek;
    const bool was_non_blocking = socket.non_blocking();
    socket.non_blocking(true, peek);
    std::size_t n = 0;
    if (!peek) n = socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, peek);
    boost::system::error_code ignored;
    socket.non_blocking(was_non_blocking, ignored);
    if (!peek && n > 0) {
      asio::steady_timer forever(socket.get_executor(), asio::steady_timer::time_point::max());
      (void)co_await forever.async_wait(kLocalHttpAsTuple);
      co_return false;
    }
    if (peek == asio::error::would_block || peek == asio::error::try_again || peek == asio::error::interrupted) continue;
    co_return true;  // end of file or a broken connection
  }
}

LocalHttpConnection::LocalHttpConnection(tcp::socket socket, LocalHttpLimits limits)
    : socket_(std::move(socket)),
      limits_(limits),
      deadline_(asio::steady_timer::time_point::max()),
      deadline_timer_(socket_.get_executor()) {}

asio::awaitable<void> LocalHttpConnection::serve() {
  using namespace asio::experimental::awaitable_operators;
  arm(limits_.idle_limit);
  co_await (admit_and_serve() || watchdog());
}

asio::awaitable<void> LocalHttpConnection::admit_and_serve() {
  // Any account on the machine reaches 127.0.0.1; only this user's processes get an answer, and
  // nothing of another's request is read. The owner is looked up once the peer's first bytes are
  // here, none of them read: Windows' TCP table under wine names a process only once it has done
  // I/O on its socket, so a client checked between its connect and its first write was refused.
  auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, kLocalHttpAsTuple);
  if (ec) co_return;
  if (!co_await peer_is_same_user()) {
    boost::system::error_code ignored;
    socket_.close(ignored);
    co_return;
  }
  co_await serve_requests();
}

void LocalHttpConnection::shut() {
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

asio::awaitable<void> LocalHttpConnection::serve_requests() {
  for (;;) {
    // Waiting for a request is idle time; once its first byte is there, the whole request has its
    // own limit. Answering has none unless the service sets one.
    arm(limits_.idle_limit);
    if (buffer_.size() == 0) {
      auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, kLocalHttpAsTuple);
      if (ec) co_return;
    }
    arm(limits_.request_limit);
    http::request_parser<http::string_body> parser;
    parser.body_limit(boost::none);  // each service checks its own limit when it reads a body
    auto [ec, n] = co_await http::async_read_header(socket_, buffer_, parser, kLocalHttpAsTuple);
    if (ec) co_return;
    if (!co_await answer(parser)) co_return;
  }
}

void LocalHttpConnection::arm(std::chrono::milliseconds limit) {
  const auto before = deadline_;
  deadline_ = limit.count() > 0 ? std::chrono::steady_clock::now() + limit : asio::steady_timer::time_point::max();
  if (deadline_ < before) deadline_timer_.cancel();  // the watchdog waits for the later one
}

asio::awaitable<void> LocalHttpConnection::watchdog() {
  for (;;) {
    deadline_timer_.expires_at(deadline_);
    (void)co_await deadline_timer_.async_wait(kLocalHttpAsTuple);  // cancelled or not, the deadline decides
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;  // the connection ended
    if (deadline_ <= std::chrono::steady_clock::now()) {
      shut();
      co_return;
    }
  }
}

// Awaited: the kernel's answer holds up no runtime thread.
asio::awaitable<bool> LocalHttpConnection::peer_is_same_user() {
  boost::system::error_code ec;
  const auto local = socket_.local_endpoint(ec);
  if (ec || !local.address().is_v4()) co_return false;
  const auto remote = socket_.remote_endpoint(ec);
  if (ec || !remote.address().is_v4()) co_return false;
  co_return co_await platform::async_loopback_peer_is_same_user({local.address().to_v4().to_uint(), local.port()},
                                                                {remote.address().to_v4().to_uint(), remote.port()});
}

asio::awaitable<void> LocalHttpConnection::drain_and_close(std::size_t bound) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  auto drain = [this, bound]() -> asio::awaitable<void> {
    std::size_t total = 0;
    std::array<char, 16384> discard;
    while (total < bound) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(discard), kLocalHttpAsTuple);
      if (ec) co_return;
      total += n;
    }
  };
  asio::steady_timer limit(socket_.get_executor(), std::chrono::seconds(2));
  co_await (drain() || limit.async_wait(asio::use_awaitable));
  socket_.close(ignored);
}

LocalHttpListener::LocalHttpListener(asio::any_io_executor executor, MakeConnection make)
    : executor_(std::move(executor)),
      accept_strand_(asio::make_strand(executor_)),
      acceptor_(accept_strand_),
      make_(std::move(make)) {}

Result<void, std::string> LocalHttpListener::bind(std::uint16_t port) {
  boost::system::error_code ec;
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
  acceptor_.open(at.protocol(), ec);
#ifdef _WIN32
  // On Windows SO_REUSEADDR would let another program's socket take a port this one listens on;
  // an exclusive listener refuses that, and a fixed port needs no option to be taken again past
  // the old connections' TIME_WAIT there.
  using exclusive_address_use = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  if (!ec) acceptor_.set_option(exclusive_address_use(true), ec);
#else
  // A fixed port is taken again at once after a restart, despite the old connections' TIME_WAIT;
  // a live listener still refuses it.
  if (!ec && port != 0) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
#endif
  if (!ec) acceptor_.bind(at, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    // The one failure a user can mend (another program has the port) reads the same on every
    // system; Windows' own text for it is long, and wine has none.
    if (ec == asio::error::address_in_use) return Err{std::string("Address already in use")};
    return Err{ec.message()};
  }
  auto local = acceptor_.local_endpoint(ec);
  if (ec) return Err{ec.message()};
  port_ = local.port();
  return {};
}

void LocalHttpListener::start() {
  asio::co_spawn(accept_strand_, [self = shared_from_this()]() -> asio::awaitable<void> { co_await self->accept_loop(); },
                 asio::detached);
}

void LocalHttpListener::close() {
  asio::post(accept_strand_, [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
    std::lock_guard lk(self->mu_);
    self->closed_ = true;
    for (auto& weak : self->connections_) {
      if (auto c = weak.lock()) asio::post(c->socket().get_executor(), [c] { c->shut(); });
    }
  });
}

asio::awaitable<void> LocalHttpListener::accept_loop() {
  for (;;) {
    auto strand = asio::make_strand(executor_);
    auto [ec, socket] = co_await acceptor_.async_accept(strand, kLocalHttpAsTuple);
    if (ec) {
      if (!acceptor_.is_open()) co_return;
      continue;
    }
    auto connection = make_(std::move(socket));
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return;
      std::erase_if(connections_, [](const auto& w) { return w.expired(); });
      connections_.push_back(connection);
    }
    asio::co_spawn(strand, [connection]() -> asio::awaitable<void> { co_await connection->serve(); }, asio::detached);
  }
}

}  // namespace drovelith::copilot
