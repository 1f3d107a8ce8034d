#include "shell/browser/browser_shell.hpp"

#include <array>
#include <chrono>
#include <deque>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "drovelith/support/random.hpp"
#include "platform/loopback_peer.hpp"

namespace drovelith::shell::browser {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kHostScriptPath = "/__drovelith/host.js";
constexpr std::string_view kSocketPath = "/__drovelith/ws";
// How long a connection may wait for its next request (or its first bytes) before it is closed.
constexpr auto kIdleLimit = std::chrono::seconds(60);

constexpr std::string_view kHostScript = R"JS(// The shell's host object for pages served by the browser back end: messages go over a WebSocket
// to the back end, which answers with the same messages a native shell would post.
(() => {
  const params = new URLSearchParams(location.search);
  const match = /\/([a-z]+)\.html$/.exec(location.pathname);
  const label = match ? match[1] : '';
  const queue = [];
  let open = false;
  const socket = new WebSocket(
    `ws://${location.host}/__drovelith/ws?label=${encodeURIComponent(label)}&token=${encodeURIComponent(params.get('token') ?? '')}`,
  );
  const host = {
    label,
    receive: null,
    post(message) {
      if (open) socket.send(message);
      else queue.push(message);
    },
  };
  socket.addEventListener('open', () => {
    open = true;
    for (const m of queue.splice(0)) socket.send(m);
  });
  socket.addEventListener('message', (e) => host.receive?.(e.data));
  socket.addEventListener('close', () => {
    open = false;
    console.error('[shell] The connection to the back end closed');
  });
  Object.defineProperty(window, '__DROVELITH_HOST__', { value: host, configurable: false, writable: false });
})();
)JS";

std::string random_token() {
  std::array<std::uint8_t, 24> bytes{};
  fill_random_bytes(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) out += kHex[b >> 4], out += kHex[b & 15];
  return out;
}

// The value of `key` in the query of `target`, if present (values here are plain: no decoding).
std::string_view query_value(std::string_view target, std::string_view key) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto item = query.substr(0, amp);
    const auto eq = item.find('=');
    if (eq != std::string_view::npos && item.substr(0, eq) == key) return item.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find_first_of("?#")); }

// Constant-time comparison: the token is a secret.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

platform::Ipv4Endpoint ipv4(const tcp::endpoint& e) {
  return {e.address().is_v4() ? e.address().to_v4().to_uint() : 0, e.port()};
}

// Whether the peer sent something (or ended) within the idle limit; nothing is read.
asio::awaitable<bool> peer_has_sent(tcp::socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
  asio::steady_timer limit(socket.get_executor(), kIdleLimit);
  auto first = co_await (socket.async_wait(tcp::socket::wait_read, kAsTuple) || limit.async_wait(kAsTuple));
  co_return first.index() == 0 && !std::get<0>(std::get<0>(first));
}

}  // namespace

struct BrowserShell::State : std::enable_shared_from_this<BrowserShell::State> {
  State(asio::any_io_executor ex, Shell& s, const AssetTable& a)
      : executor(ex), shell(s), assets(a), acceptor(asio::make_strand(ex)) {}

  asio::any_io_executor executor;
  Shell& shell;
  const AssetTable& assets;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::string origin;
  std::string host;  // "127.0.0.1:<port>"
  std::string token = random_token();
  std::string cookie_name;

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(tcp::socket socket);
  asio::awaitable<void> run_page(beast::tcp_stream stream, http::request<http::string_body> request,
                                 std::string label);
  http::response<http::vector_body<std::uint8_t>> answer(const http::request<http::string_body>& request) const;
  bool has_cookie(const http::request<http::string_body>& request) const;
};

namespace {

// One page's WebSocket: the host's messages to it are queued and written one at a time, in the
// order they were posted, on the connection's strand.
class SocketPage final : public PageSink, public std::enable_shared_from_this<SocketPage> {
 public:
  explicit SocketPage(websocket::stream<beast::tcp_stream> ws) : ws_(std::move(ws)) {}

  void post(std::string message) override {
    asio::post(ws_.get_executor(), [self = shared_from_this(), m = std::move(message)]() mutable {
      self->queue_.push_back(std::move(m));
      self->pump();
    });
  }

  websocket::stream<beast::tcp_stream>& socket() { return ws_; }

 private:
  void pump() {
    if (writing_ || queue_.empty()) return;
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      self->queue_.pop_front();
      if (ec) {
        self->queue_.clear();
        return;
      }
      self->pump();
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::deque<std::string> queue_;  // on the strand
  bool writing_ = false;           // on the strand
};

}  // namespace

asio::awaitable<void> BrowserShell::State::accept_loop() {
  auto self = shared_from_this();
  for (;;) {
    tcp::socket socket(asio::make_strand(executor));
    auto [ec] = co_await acceptor.async_accept(socket, asio::experimental::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) continue;
    auto strand = socket.get_executor();
    asio::co_spawn(strand, self->serve(std::move(socket)), asio::detached);
  }
}

bool BrowserShell::State::has_cookie(const http::request<http::string_body>& request) const {
  const auto header = request[http::field::cookie];
  std::string_view rest(header.data(), header.size());
  while (!rest.empty()) {
    const auto semi = rest.find(';');
    auto item = rest.substr(0, semi);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    const auto eq = item.find('=');
    if (eq != std::string_view::npos && item.substr(0, eq) == cookie_name && same_secret(item.substr(eq + 1), token)) {
      return true;
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return false;
}

http::response<http::vector_body<std::uint8_t>> BrowserShell::State::answer(
    const http::request<http::string_body>& request) const {
  http::response<http::vector_body<std::uint8_t>> res;
  res.version(request.version());
  res.keep_alive(request.keep_alive());
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  auto status_only = [&](http::status status) {
    res.result(status);
    res.body().clear();
    res.prepare_payload();
    return std::move(res);
  };
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    return status_only(http::status::method_not_allowed);
  }
  // Another host name pointing here (DNS rebinding) is not this origin.
  if (request[http::field::host] != host) return status_only(http::status::forbidden);
  const std::string_view target(request.target().data(), request.target().size());
  const std::string_view path = path_of(target);

  const WindowConfig* window = nullptr;
  for (const auto& w : shell.context().config.windows) {
    if (w.url == path) window = &w;
  }
  const bool token_given = same_secret(query_value(target, "token"), token);
  if (!(token_given || (!window && has_cookie(request)))) return status_only(http::status::forbidden);

  if (path == kHostScriptPath) {
    res.result(http::status::ok);
    res.set(http::field::content_type, "text/javascript; charset=utf-8");
    res.body().assign(kHostScript.begin(), kHostScript.end());
    res.prepare_payload();
    return res;
  }
  auto served = assets.serve(path);
  if (!served) return status_only(http::status::not_found);
  if (!*served) return status_only(http::status::internal_server_error);
  res.result(http::status::ok);
  res.set(http::field::content_type, (*served)->content_type);
  auto& body = (*served)->body;
  if (window) {
    std::string html(body.begin(), body.end());
    if (auto policy = document_security_policy(html)) res.set("Content-Security-Policy", *policy);
    // The host object must exist before the page's module scripts run: a classic script at the
    // top of <head> runs first.
    const std::string tag = "<script src=\"" + std::string(kHostScriptPath) + "\"></script>";
    const auto head = html.find("<head>");
    html.insert(head == std::string::npos ? 0 : head + 6, tag);
    body.assign(html.begin(), html.end());
    res.set(http::field::set_cookie, cookie_name + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
  }
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

asio::awaitable<void> BrowserShell::State::serve(tcp::socket socket) {
  auto self = shared_from_this();
  beast::error_code ec;
  // Any account on the machine reaches 127.0.0.1; only our own user's sockets get an answer. The
  // owner is looked up once the peer's first bytes are here (a client sends its request first),
  // none of them read yet: wine's TCP table names a process only once it has done I/O on its
  // socket, and a connection checked before that would be refused.
  const bool sent = co_await peer_has_sent(socket);
  const auto local = socket.local_endpoint(ec);
  const auto remote = socket.remote_endpoint(ec);
  if (!sent || ec || !co_await platform::async_loopback_peer_is_same_user(ipv4(local), ipv4(remote))) {
    socket.close(ec);
    co_return;
  }
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024);
    stream.expires_after(kIdleLimit);
    auto [read_ec, n] = co_await http::async_read(stream, buffer, parser, asio::experimental::as_tuple(asio::use_awaitable));
    if (read_ec) co_return;
    auto request = parser.release();
    if (websocket::is_upgrade(request)) {
      const std::string_view target(request.target().data(), request.target().size());
      const std::string label(query_value(target, "label"));
      const bool allowed = path_of(target) == kSocketPath && same_secret(query_value(target, "token"), token) &&
                           request[http::field::origin] == origin && request[http::field::host] == host &&
                           shell.get_window(label) != nullptr;
      if (!allowed) {
        http::response<http::empty_body> res(http::status::forbidden, request.version());
        res.keep_alive(false);
        res.prepare_payload();
        co_await http::async_write(stream, res, asio::experimental::as_tuple(asio::use_awaitable));
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        co_return;
      }
      stream.expires_never();
      co_await run_page(std::move(stream), std::move(request), label);
      co_return;
    }
    auto res = answer(request);
    const bool keep = res.keep_alive();
    if (request.method() == http::verb::head) {
      const auto length = res.body().size();
      res.body().clear();
      res.content_length(length);
    }
    auto [write_ec, m] = co_await http::async_write(stream, res, asio::experimental::as_tuple(asio::use_awaitable));
    if (write_ec || !keep) {
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
  }
}

asio::awaitable<void> BrowserShell::State::run_page(beast::tcp_stream stream, http::request<http::string_body> request,
                                                     std::string label) {
  auto self = shared_from_this();
  auto page = std::make_shared<SocketPage>(websocket::stream<beast::tcp_stream>(std::move(stream)));
  auto& ws = page->socket();
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws.read_message_max(1024 * 1024);
  auto [accept_ec] = co_await ws.async_accept(request, asio::experimental::as_tuple(asio::use_awaitable));
  if (accept_ec) co_return;
  const auto id = shell.attach_page(label, PageContext::Local, page);
  // The page leaves the shell however this coroutine ends, its frame destroyed with the executor included.
  struct Detach {
    Shell& shell;
    Shell::PageId id;
    ~Detach() { shell.detach_page(id); }
  } detach{shell, id};
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (ws.got_text()) {
      const auto data = buffer.cdata();
      shell.receive(id, std::string_view(static_cast<const char*>(data.data()), data.size()));
    }
    buffer.consume(buffer.size());
  }
}

Result<std::unique_ptr<BrowserShell>, std::string> BrowserShell::start(asio::any_io_executor executor, Shell& shell,
                                                                       const AssetTable& assets, std::uint16_t port) {
  auto state = std::make_shared<State>(executor, shell, assets);
  beast::error_code ec;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  state->acceptor.open(endpoint.protocol(), ec);
#ifdef _WIN32
  // On Windows SO_REUSEADDR would let another program's socket take the port this one listens on;
  // an exclusive listener refuses that.
  using exclusive_address_use = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  if (!ec) state->acceptor.set_option(exclusive_address_use(true), ec);
#else
  // A fixed port is taken again at once after a restart, despite the old connections' TIME_WAIT;
  // a live listener still refuses it.
  if (!ec) state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (!ec) state->acceptor.bind(endpoint, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // A port in use reads the same on every system (Windows' own text is long, and wine has none).
    const std::string why = ec == asio::error::address_in_use ? "Address already in use" : ec.message();
    return Err{"cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + why};
  }
  state->port = state->acceptor.local_endpoint().port();
  state->host = "127.0.0.1:" + std::to_string(state->port);
  state->origin = "http://" + state->host;
  state->cookie_name = "drovelith_" + std::to_string(state->port);
  asio::co_spawn(state->acceptor.get_executor(), state->accept_loop(), asio::detached);
  return std::unique_ptr<BrowserShell>(new BrowserShell(std::move(state)));
}

BrowserShell::~BrowserShell() { stop(); }

void BrowserShell::stop() {
  asio::post(state_->acceptor.get_executor(), [state = state_] {
    beast::error_code ec;
    state->acceptor.close(ec);
  });
}

std::uint16_t BrowserShell::port() const { return state_->port; }
const std::string& BrowserShell::origin() const { return state_->origin; }
const std::string& BrowserShell::token() const { return state_->token; }

std::string BrowserShell::page_address(std::string_view label) const {
  const WindowConfig* w = state_->shell.context().window(label);
  return state_->origin + (w ? w->url : "/" + std::string(label) + ".html") + "?token=" + state_->token;
}

std::string_view browser_host_script() { return kHostScript; }

}  // namespace drovelith::shell::browser
