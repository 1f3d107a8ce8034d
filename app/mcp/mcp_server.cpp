#include "app/mcp/mcp_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>

#include "app/agui/events.hpp"
#include "drovelith/support/uuid.hpp"
#include "platform/loopback_peer.hpp"

namespace drovelith::mcp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// The differences of all byte pairs are OR-ed together instead of stopping at the first, so the
// time does not tell where a guess went wrong. For "ab" and "ac" the last pair gives 0x62 ^ 0x63 =
// 1, so diff is not 0 and the result is false. Different lengths return at once.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

namespace {

constexpr auto kMcpAsTuple = asio::as_tuple(asio::use_awaitable);

std::string mcp_compact(const json::Value& v) {
  std::string out;
  copilot::write_json_value(v, out);
  return out;
}

json::Value rpc_error(const json::Value& id, int code, std::string message) {
  return json::Value{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", std::move(message)}}}};
}

json::Value rpc_result(const json::Value& id, json::Value result) {
  return json::Value{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

struct Session {
  std::string client;
  std::string protocol;
};

class Sessions {
 public:
  std::string open(Session s) {
    std::string id = new_uuid_v4();
    std::lock_guard lk(mu_);
    table_.emplace(id, std::move(s));
    return id;
  }
  // Gives a copy, so a request already under way keeps its client name even if a DELETE on another
  // connection ends the session meanwhile.
  std::optional<Session> find(const std::string& id) const {
    std::lock_guard lk(mu_);
    auto it = table_.find(id);
    if (it == table_.end()) return std::nullopt;
    return it->second;
  }
  // False when the id was not in the table, which the DELETE branch turns into 404; a second
  // DELETE of the same session therefore gets 404.
  bool end(const std::string& id) {
    std::lock_guard lk(mu_);
    return table_.erase(id) != 0;
  }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return table_.size();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Session> table_;  // guarded by mu_
};

// The options are filled in by the server's constructor before any connection exists and only read
// afterwards, so they need no lock; Sessions locks itself.
struct Shared {
  McpServerOptions options;
  Sessions sessions;
};

// The HTTP answer of one POST: a status, a JSON body (empty: none), a session id to announce.
struct Answer {
  http::status status = http::status::ok;
  std::string body;
  std::string session_id;
};

class McpConnection {
 public:
  McpConnection(tcp::socket socket, std::shared_ptr<Shared> shared)
      : stream_(std::move(socket)), shared_(std::move(shared)) {}

  asio::awaitable<void> serve() {
    if (!co_await peer_is_same_user()) {
      stream_.close();
      co_return;
    }
    for (;;) {
      http::request_parser<http::string_body> parser;
      // With a limit set here, a large Content-Length would already fail the header read and the
      // client would get no answer. answer() sets the real limit once it can reply with 413.
      parser.body_limit(boost::none);
      stream_.expires_after(shared_->options.request_limit);
      // Only the header is read, so that a request can be refused before its body is taken in.
      // Bytes that arrive beyond it stay in buffer_ for the body read or the next request.
      auto [ec, n] = co_await http::async_read_header(stream_, buffer_, parser, kMcpAsTuple);
      if (ec) co_return;
      if (!co_await answer(parser)) co_return;
    }
  }

  tcp::socket& socket() { return stream_.socket(); }

 private:
  // Asks the platform layer about the pair of endpoints. A socket whose endpoints cannot be read,
  // or that is not IPv4, counts as a stranger's.
  asio::awaitable<bool> peer_is_same_user() {
    boost::system::error_code ec;
    const auto local = stream_.socket().local_endpoint(ec);
    if (ec || !local.address().is_v4()) co_return false;
    const auto remote = stream_.socket().remote_endpoint(ec);
    if (ec || !remote.address().is_v4()) co_return false;
    co_return co_await platform::async_loopback_peer_is_same_user({local.address().to_v4().to_uint(), local.port()},
                                                                 {remote.address().to_v4().to_uint(), remote.port()});
  }

  asio::awaitable<bool> answer(http::request_parser<http::string_body>& parser) {
    const auto& req = parser.get();
    const unsigned version = req.version();
    // The early replies below leave any body unread, and on a kept connection those bytes would be
    // parsed as the next request. So the connection is kept only when the header was the whole
    // message.
    const bool keep = req.keep_alive() && parser.is_done();
    // Only a request that carries an Origin header is held to the list; one without it goes on to
    // the token check.
    if (auto it = req.find(http::field::origin); it != req.end()) {
      const auto& allowed = shared_->options.allowed_origins;
      if (std::find(allowed.begin(), allowed.end(), std::string(it->value())) == allowed.end()) {
        co_return co_await reply(version, http::status::forbidden, R"({"error":"origin not allowed"})", false);
      }
    }
    const std::string_view auth = req[http::field::authorization];
    const std::string expected = "Bearer " + shared_->options.token;
    // An empty configured token refuses every request; without that test, a bare "Bearer " would
    // match. The whole header value is compared, so the scheme's spelling and the single space
    // count too.
    if (shared_->options.token.empty() || !constant_time_equal(auth, expected)) {
      co_return co_await reply(version, http::status::unauthorized, R"({"error":"unauthorized"})", false);
    }
    const std::string_view target = req.target();
    // The query is cut off first: "/mcp?x=1" matches and "/mcp/x" does not. Without a '?', find
    // gives npos and substr keeps the whole target.
    if (target.substr(0, target.find('?')) != "/mcp") co_return co_await reply(version, http::status::not_found, "", keep);
    const std::string session(req["mcp-session-id"]);
    if (req.method() == http::verb::delete_) {
      if (session.empty()) co_return co_await reply(version, http::status::bad_request, "", keep);
      const bool ended = shared_->sessions.end(session);
      co_return co_await reply(version, ended ? http::status::ok : http::status::not_found, "", keep);
    }
    if (req.method() != http::verb::post) {
      co_return co_await reply(version, http::status::method_not_allowed, "", keep, "POST, DELETE");
    }
    // A declared length of 2097153 is refused here without reading the body, while 2097152 passes.
    // A chunked body declares no length, so the parser's own limit below has to stop it during the
    // read.
    if (auto length = parser.content_length(); length && *length > kMcpBodyLimit) {
      co_return co_await reply(version, http::status::payload_too_large, "", false);
    }
    parser.body_limit(kMcpBodyLimit);
    if (!parser.is_done()) {
      auto [ec, n] = co_await http::async_read(stream_, buffer_, parser, kMcpAsTuple);
      if (ec == http::error::body_limit) co_return co_await reply(version, http::status::payload_too_large, "", false);
      if (ec) co_return false;
    }
    stream_.expires_never();  // a tool may wait for the user
    // Asked again because `keep` is false for any request that had a body to read; now that the
    // body is in, the client's wish alone decides.
    const bool keep_after = parser.get().keep_alive();
    Answer a = co_await post(parser.get().body(), session);
    http::response<http::string_body> res{a.status, version};
    if (!a.body.empty()) res.set(http::field::content_type, "application/json");
    if (!a.session_id.empty()) res.set("mcp-session-id", a.session_id);
    res.body() = std::move(a.body);
    co_return co_await write(std::move(res), keep_after);
  }

  asio::awaitable<Answer> post(const std::string& body, const std::string& session_id) {
    auto parsed = json::parse(body);
    if (!parsed.ok()) co_return Answer{http::status::bad_request, mcp_compact(rpc_error(nullptr, -32700, "Parse error")), {}};
    const bool batch = parsed->is_array();
    std::vector<json::Value> messages;
    if (batch) {
      for (auto& m : *parsed) messages.push_back(std::move(m));
      if (messages.empty()) co_return Answer{http::status::bad_request, mcp_compact(rpc_error(nullptr, -32600, "Invalid Request")), {}};
    } else {
      messages.push_back(std::move(*parsed));
    }
    // An initialize makes the session the rest of the message is answered in.
    std::optional<Session> session;
    std::string opened;
    // Looked for before any message is handled, because a batch with an initialize needs no
    // session header. Such a batch starts without a session even if the header names one.
    const bool initializing = std::any_of(messages.begin(), messages.end(), [](const json::Value& m) {
      return m.is_object() && m.value("method", json::Value()) == "initialize";
    });
    if (!initializing) {
      if (session_id.empty()) {
        co_return Answer{http::status::bad_request,
                         mcp_compact(rpc_error(nullptr, -32000, "Bad Request: Mcp-Session-Id header is required")), {}};
      }
      session = shared_->sessions.find(session_id);
      if (!session) co_return Answer{http::status::not_found, mcp_compact(rpc_error(nullptr, -32001, "Session not found")), {}};
    }
    json::Value answers = json::Value::array();
    std::string current = session_id;
    // Messages run one after another, and handle() updates session and current by reference. In
    // [initialize, ping] the ping uses the new session, while in [ping, initialize] it gets the
    // "no session" error.
    for (const auto& m : messages) {
      auto out = co_await handle(m, session, current, opened);
      if (out) answers.push_back(std::move(*out));
    }
    Answer a;
    a.session_id = opened;
    // Nothing but notifications and client responses came in. An initialize sent without an id
    // ends here too and opens no session.
    if (answers.empty()) {
      a.status = http::status::accepted;
      co_return a;
    }
    a.body = mcp_compact(batch ? answers : answers[0]);
    // A single message that is not a valid request also gets HTTP 400. Other errors, such as
    // -32601, and errors inside a batch travel with status 200.
    const bool invalid_only = !batch && answers[0].contains("error") &&
                              (answers[0]["error"]["code"] == -32600) && !answers[0].contains("result");
    if (invalid_only) a.status = http::status::bad_request;
    co_return a;
  }

  // The answer to one message, or nothing for a notification or a client's response.
  asio::awaitable<std::optional<json::Value>> handle(const json::Value& m, std::optional<Session>& session,
                                                     std::string& session_id, std::string& opened) {
    if (!m.is_object() || m.value("jsonrpc", json::Value()) != "2.0") co_return rpc_error(nullptr, -32600, "Invalid Request");
    const bool has_id = m.contains("id");
    const json::Value id = has_id ? m["id"] : json::Value();
    // An id of null or 1.5 is refused like a malformed message, and the error carries a null id.
    if (has_id && !id.is_string() && !id.is_number_integer()) co_return rpc_error(nullptr, -32600, "Invalid Request");
    if (!m.contains("method")) {
      if (has_id && (m.contains("result") || m.contains("error"))) co_return std::nullopt;  // a response to us
      co_return rpc_error(id, -32600, "Invalid Request");
    }
    if (!m["method"].is_string()) co_return rpc_error(id, -32600, "Invalid Request");
    const std::string method = m["method"];
    const json::Value params = m.value("params", json::Value::object());
    // Comes before the method is looked at, so a tools/call without an id never runs its tool.
    if (!has_id) co_return std::nullopt;  // notifications/initialized, cancelled, ...
    if (!params.is_object()) co_return rpc_error(id, -32602, "Invalid params: params must be an object");
    if (method == "initialize") {
      Session s;
      if (params.contains("clientInfo") && params["clientInfo"].is_object()) s.client = params["clientInfo"].value("name", "");
      const std::string asked = params.value("protocolVersion", "");
      // Starts from the newest version and changes only on an exact match: "2025-03-26" is echoed
      // back, while an unlisted or absent version gets "2025-06-18".
      s.protocol = std::string(kMcpProtocolVersions[0]);
      for (auto v : kMcpProtocolVersions) {
        if (v == asked) s.protocol = asked;
      }
      json::Value result{{"protocolVersion", s.protocol},
                         {"capabilities", {{"tools", {{"listChanged", false}}}}},
                         {"serverInfo", {{"name", "drovelith"}, {"version", shared_->options.server_version}}}};
      session = s;
      // Writes through the caller's reference, so later messages of the batch carry this id in
      // their tool calls. `opened` is what puts it in the answer's header.
      session_id = shared_->sessions.open(std::move(s));
      opened = session_id;
      co_return rpc_result(id, std::move(result));
    }
    // Reached without a session only by batch messages placed ahead of their initialize; post()
    // has already turned away the other cases.
    if (!session) co_return rpc_error(id, -32600, "Invalid Request: no session");
    if (method == "ping") co_return rpc_result(id, json::Value::object());
    if (method == "tools/list") co_return rpc_result(id, json::Value{{"tools", shared_->options.tools}});
    if (method != "tools/call") co_return rpc_error(id, -32601, "Method not found: " + method);
    if (!params.contains("name") || !params["name"].is_string()) {
      co_return rpc_error(id, -32602, "Invalid params: name must be a string");
    }
    const std::string name = params["name"];
    const auto& tools = shared_->options.tools;
    const bool known = std::any_of(tools.begin(), tools.end(), [&](const json::Value& t) { return t.value("name", "") == name; });
    if (!known) co_return rpc_error(id, -32602, "Unknown tool: " + name);
    json::Value arguments = params.value("arguments", json::Value::object());
    if (!arguments.is_object()) co_return rpc_error(id, -32602, "Invalid params: arguments must be an object");
    // Named first: a braced temporary inside a co_await expression is miscompiled by GCC 12.
    McpToolCall call{session_id, session->client, name, std::move(arguments)};
    McpToolResult result = co_await call_watching_peer(std::move(call));
    json::Value content = json::Value::array();
    content.push_back(json::Value{{"type", "text"}, {"text", result.text}});
    co_return rpc_result(id, json::Value{{"content", std::move(content)}, {"isError", result.is_error}});
  }

  // The tool, raced against the client closing its side: a client gone ends a wait for the user.
  asio::awaitable<McpToolResult> call_watching_peer(McpToolCall call) {
    using namespace asio::experimental::awaitable_operators;
    if (!shared_->options.run_tool) co_return McpToolResult{"No tool runner", true};
    // The first to finish cancels the other, and the operator waits for the loser to end before it
    // returns. Index 0 is the tool's result; index 1 is peer_gone, which has no value.
    auto won = co_await (shared_->options.run_tool(std::move(call)) || peer_gone());
    if (won.index() == 0) co_return std::get<0>(std::move(won));
    co_return McpToolResult{"The client went away", true};
  }

  asio::awaitable<void> peer_gone() {
    for (;;) {
      // Waits for readability without reading, since a byte taken from the socket here would be
      // missing from the next request.
      auto [ec] = co_await stream_.socket().async_wait(tcp::socket::wait_read, kMcpAsTuple);
      if (ec == asio::error::operation_aborted) co_return;  // the tool finished first
      if (ec) co_return;
      char byte;
      // Readable can mean data or end of stream, and the peek tells them apart without consuming
      // anything: 1 is data, 0 is an orderly close. MSG_DONTWAIT keeps a false wake-up from
      // blocking the thread.
      const ssize_t n = ::recv(stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) {
        // A next request is already there: the client stays; wait for the tool.
        asio::steady_timer forever(stream_.get_executor(), asio::steady_timer::time_point::max());
        co_await forever.async_wait(asio::use_awaitable);
        co_return;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      co_return;
    }
  }

  // After an answer sent before the request's body was read: stop sending and read what the
  // client still sends (bounded), so that closing does not reset the connection before the
  // client has read the answer.
  asio::awaitable<void> drain_and_close() {
    boost::system::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // Set once before the loop, so the two seconds cover the whole drain and not each read. A
    // client that keeps sending is also cut off by size, after 16 * 2097152 = 33554432 bytes.
    stream_.expires_after(std::chrono::seconds(2));
    std::array<char, 16384> discard;
    std::size_t total = 0;
    while (total < 16 * kMcpBodyLimit) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(discard), kMcpAsTuple);
      if (ec) break;
      total += n;
    }
    stream_.close();
  }

  asio::awaitable<bool> reply(unsigned version, http::status status, std::string body, bool keep,
                              std::string_view allow = {}) {
    http::response<http::string_body> res{status, version};
    if (!body.empty()) res.set(http::field::content_type, "application/json");
    if (status == http::status::unauthorized) res.set(http::field::www_authenticate, "Bearer");
    if (!allow.empty()) res.set(http::field::allow, allow);
    res.body() = std::move(body);
    // A refusal that ends the connection may have left body bytes unread, so write() is told not
    // to shut the socket and the drain follows. A 200 that is not kept, such as a DELETE with a
    // body, is shut directly.
    const bool unread = !keep && status != http::status::ok;
    const bool kept = co_await write(std::move(res), keep, !unread);
    if (unread) co_await drain_and_close();
    co_return kept;
  }

  // `close`: shut the connection when it is not kept (else the caller drains it first).
  asio::awaitable<bool> write(http::response<http::string_body> res, bool keep, bool close = true) {
    res.keep_alive(keep);
    res.prepare_payload();
    // Starts a fresh limit, since the deadline was lifted while the tool ran; a client that does
    // not read its answer cannot hold the coroutine for ever.
    stream_.expires_after(shared_->options.request_limit);
    auto [ec, n] = co_await http::async_write(stream_, res, kMcpAsTuple);
    if (ec || !keep) {
      // Leaves the socket open for drain_and_close. After a failed write there is no answer left
      // to protect, so that case goes on to the shutdown.
      if (!close && !ec) co_return false;
      boost::system::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      co_return false;
    }
    co_return true;
  }

  beast::tcp_stream stream_;
  std::shared_ptr<Shared> shared_;
  beast::flat_buffer buffer_;
};

class McpServerImpl final : public McpServer, public std::enable_shared_from_this<McpServerImpl> {
 public:
  McpServerImpl(asio::any_io_executor ex, McpServerOptions options)
      : executor_(std::move(ex)), accept_strand_(asio::make_strand(executor_)), acceptor_(accept_strand_),
        shared_(std::make_shared<Shared>()) {
    shared_->options = std::move(options);
  }

  std::uint16_t port() const override { return port_; }
  std::size_t session_count() const override { return shared_->sessions.size(); }
  const asio::any_io_executor& accept_executor() const { return accept_strand_; }

  void close() override {
    // The work is posted, so close() returns before anything is closed. The acceptor is touched
    // only on its strand, and each socket on its connection's, because Asio sockets must not be
    // used from two threads at once. The captured pointer keeps the server alive until the handler
    // has run.
    asio::post(accept_strand_, [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
      std::lock_guard lk(self->mu_);
      self->closed_ = true;
      for (auto& weak : self->connections_) {
        if (auto c = weak.lock()) {
          asio::post(c->socket().get_executor(), [c] {
            boost::system::error_code e;
            c->socket().shutdown(tcp::socket::shutdown_both, e);
            c->socket().close(e);
          });
        }
      }
    });
  }

  Result<void, std::string> bind(std::uint16_t port) {
    boost::system::error_code ec;
    const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor_.open(at.protocol(), ec);
    if (!ec) acceptor_.bind(at, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Err{ec.message()};
    // With port 0 the system picks the number, so the real one is read back from the socket.
    auto local = acceptor_.local_endpoint(ec);
    if (ec) return Err{ec.message()};
    port_ = local.port();
    return {};
  }

  asio::awaitable<void> serve() {
    for (;;) {
      // The accepted socket takes this strand as its executor, which is also where close() posts
      // its shutdown for the connection.
      auto strand = asio::make_strand(executor_);
      auto [ec, socket] = co_await acceptor_.async_accept(strand, kMcpAsTuple);
      if (ec) {
        if (!acceptor_.is_open()) co_return;
        continue;
      }
      auto connection = std::make_shared<McpConnection>(std::move(socket), shared_);
      {
        std::lock_guard lk(mu_);
        // A socket may have been accepted just before close() ran and so be absent from its list.
        // Returning drops the only reference to the connection, which closes the socket.
        if (closed_) co_return;
        // The list holds weak pointers, so a finished connection is freed at once; its dead entry
        // is swept out at the next accept.
        std::erase_if(connections_, [](const auto& w) { return w.expired(); });
        connections_.push_back(connection);
      }
      asio::co_spawn(strand, [connection]() -> asio::awaitable<void> { co_await connection->serve(); }, asio::detached);
    }
  }

 private:
  asio::any_io_executor executor_;
  asio::any_io_executor accept_strand_;
  tcp::acceptor acceptor_;
  std::shared_ptr<Shared> shared_;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  bool closed_ = false;                                    // guarded by mu_
  std::vector<std::weak_ptr<McpConnection>> connections_;  // guarded by mu_
};

}  // namespace

asio::awaitable<Result<std::shared_ptr<McpServer>, std::string>> start_mcp_server(McpServerOptions options) {
  const std::uint16_t port = options.port;
  auto server = std::make_shared<McpServerImpl>(co_await asio::this_coro::executor, std::move(options));
  if (auto bound = server->bind(port); !bound.ok()) co_return Err{bound.error()};
  // The coroutine holds the server, so dropping the returned pointer does not stop it; the accept
  // loop ends only after close().
  asio::co_spawn(server->accept_executor(), [server]() -> asio::awaitable<void> { co_await server->serve(); },
                 asio::detached);
  co_return std::shared_ptr<McpServer>(server);
}

}  // namespace drovelith::mcp
