/*
 * Serves MCP over HTTP on a local port: POST carries JSON-RPC messages and DELETE ends a session.
 * Each accepted socket gets an McpConnection, which checks origin, token and path before it reads
 * a body, then parses the messages, finds the session and answers. Tool calls are set aside until
 * the other messages are answered, then run either inside an event stream or while the socket is
 * watched for the client leaving. The connections share one Endpoint with the options, the
 * sessions and the token, and hold it by shared_ptr. The bool that the answering methods return
 * says whether the connection can be kept.
 */
#include "app/mcp/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "app/copilot/event_subscriber.hpp"
#include "app/copilot/local_http.hpp"
#include "app/copilot/sse_writer.hpp"

namespace drovelith::mcp {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Errors come back as the first element of a tuple instead of being thrown, so a lost client is
// handled as an ordinary value.
constexpr auto kMcpAsTuple = asio::as_tuple(asio::use_awaitable);
// Beast compares field names without regard to case, so the lower-case form also finds
// "Mcp-Session-Id".
constexpr std::string_view kSessionHeader = "mcp-session-id";
constexpr std::string_view kVersionHeader = "mcp-protocol-version";

using Headers = std::vector<std::pair<std::string, std::string>>;

// What every connection of one endpoint shares.
struct Endpoint {
  std::shared_ptr<app::AppHandle> app;
  // options.token is only the starting value; authorized() reads `token` below, which set_token
  // can replace.
  McpServerOptions options;
  SessionTable sessions;
  mutable std::mutex token_mu;
  std::string token;  // guarded by token_mu

  // The scheme is matched in any case, the token exactly: "bearer abc" passes for the token "abc",
  // but a second space before it would count as part of the token and fail.
  bool authorized(std::string_view header) const {
    constexpr std::string_view scheme = "Bearer ";
    if (header.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(header[i])) != std::tolower(static_cast<unsigned char>(scheme[i]))) {
        return false;
      }
    }
    // set_token may replace the token from another thread while a request is being checked.
    std::lock_guard lock(token_mu);
    return tokens_equal(header.substr(scheme.size()), token);
  }

  asio::awaitable<ToolOutcome> call(McpCall call) const {
    // A handler given in the options takes the place of the built-in execution entirely, and then
    // run_action is not used here.
    if (options.call_tool) co_return co_await options.call_tool(std::move(call));
    co_return co_await call_tool(app, std::move(call.tool), std::move(call.arguments), options.run_action);
  }
};

// Tool output may hold invalid UTF-8, on which a strict dump throws; here the bad bytes are
// replaced. The indent of -1 keeps the text on one line, as an event's data needs.
std::string dump_json(const json::Value& v) { return v.dump(-1, ' ', false, json::Value::error_handler_t::replace); }

bool accepts_event_stream(std::string_view accept) { return accept.find("text/event-stream") != std::string_view::npos; }

// A tools/call request whose params were checked.
struct CheckedCall {
  json::Value id;
  std::string tool;
  json::Value arguments;
};

// The answer of a request that needs no tool; a tools/call comes back as a CheckedCall.
struct Answered {
  // Exactly one of the two is set; post() takes `call` without a check when `response` is empty.
  std::optional<json::Value> response;
  std::optional<CheckedCall> call;
};

// Needs a message of kind Request. Wrong params end here as JSON-RPC errors, so a CheckedCall has
// a known tool and an object for its arguments.
Answered answer_request(const RpcMessage& m) {
  if (m.method == "ping") return {rpc_result(m.id, json::Value::object()), std::nullopt};
  if (m.method == "tools/list") return {rpc_result(m.id, json::Value{{"tools", tool_list()}}), std::nullopt};
  // Reached only when the request named a live session, since an initialize without a session
  // header goes to start_session instead.
  if (m.method == "initialize") {
    return {rpc_error(m.id, rpc::kInvalidRequest, "Invalid Request: the session is already initialized"), std::nullopt};
  }
  if (m.method != "tools/call") {
    return {rpc_error(m.id, rpc::kMethodNotFound, "Method not found: " + m.method), std::nullopt};
  }
  if (!m.params.is_object()) return {rpc_error(m.id, rpc::kInvalidParams, "Invalid params: an object is expected"), std::nullopt};
  auto name = m.params.find("name");
  if (name == m.params.end() || !name->is_string()) {
    return {rpc_error(m.id, rpc::kInvalidParams, "Invalid params: \"name\" must be a string"), std::nullopt};
  }
  const std::string& tool = name->get_ref<const std::string&>();
  if (!is_tool(tool)) return {rpc_error(m.id, rpc::kInvalidParams, "Unknown tool: " + tool), std::nullopt};
  json::Value arguments = json::Value::object();
  // Missing and null arguments both become an empty object; an array or a text is refused.
  if (auto args = m.params.find("arguments"); args != m.params.end() && !args->is_null()) {
    if (!args->is_object()) {
      return {rpc_error(m.id, rpc::kInvalidParams, "Invalid params: \"arguments\" must be an object"), std::nullopt};
    }
    arguments = *args;
  }
  return {std::nullopt, CheckedCall{m.id, tool, std::move(arguments)}};
}

class McpConnection final : public copilot::LocalHttpConnection {
 public:
  McpConnection(tcp::socket socket, std::shared_ptr<Endpoint> endpoint)
      : LocalHttpConnection(std::move(socket), {endpoint->options.request_limit, endpoint->options.idle_limit}),
        endpoint_(std::move(endpoint)) {}

 private:
  using Parser = http::request_parser<http::string_body>;

  // The checks run on the headers alone, from origin and token to path and method. A caller
  // without the token therefore gets 401 for an unknown path too, not 404.
  asio::awaitable<bool> answer(Parser& parser) override {
    const auto& req = parser.get();
    const unsigned version = req.version();
    // Browsers send Origin for calls made by web pages, so a page needs a listed origin. Clients
    // that send no Origin skip this check but still need the token.
    if (auto it = req.find(http::field::origin); it != req.end()) {
      const std::string origin(it->value());
      const auto& allowed = endpoint_->options.allowed_origins;
      // "null" is what browsers send for pages without an origin of their own; it is refused even
      // if the list contains it.
      if (origin == "null" || std::find(allowed.begin(), allowed.end(), origin) == allowed.end()) {
        co_return co_await refuse(parser, http::status::forbidden, "Forbidden: origin not allowed");
      }
    }
    const auto auth = req.find(http::field::authorization);
    if (auth == req.end() || !endpoint_->authorized(auth->value())) {
      co_return co_await refuse(parser, http::status::unauthorized, "Unauthorized: a valid bearer token is required");
    }
    std::string_view target = req.target();
    // The query is cut off before comparing. Without a '?', find returns npos and substr keeps the
    // whole target.
    if (target.substr(0, target.find('?')) != kMcpPath) {
      co_return co_await refuse(parser, http::status::not_found, "Not Found");
    }
    if (req.method() == http::verb::post) co_return co_await post(parser);
    if (req.method() == http::verb::delete_) {
      arm({});
      // The parser is done after the headers only if no body follows.
      if (!parser.is_done()) co_return co_await refuse(parser, http::status::bad_request, "Bad Request: DELETE takes no body");
      const auto id = req.find(kSessionHeader);
      if (id == req.end()) co_return co_await send_rpc_error(version, req.keep_alive(), http::status::bad_request, rpc::kServerError,
                                                             "Bad Request: Mcp-Session-Id header is required");
      // Ending a session twice gives 200 and then 404, the same answer as for a session evicted by
      // newer ones.
      if (!endpoint_->sessions.remove(id->value())) {
        co_return co_await send_rpc_error(version, req.keep_alive(), http::status::not_found, rpc::kSessionNotFound, "Session not found");
      }
      co_return co_await send(http::status::ok, version, req.keep_alive(), "", "", Headers());
    }
    // GET ends here as well: there is no stream outside the answer to a call.
    co_return co_await refuse(parser, http::status::method_not_allowed, "Method Not Allowed");
  }

  // An answer before (or instead of) reading the body: the connection closes after it when the
  // body was not read.
  asio::awaitable<bool> refuse(Parser& parser, http::status status, std::string message) {
    arm({});
    const auto& req = parser.get();
    // Noted before the answer is written, because it decides both the keep-alive and the draining
    // below.
    const bool unread = !parser.is_done();
    const int code = status == http::status::not_found ? rpc::kSessionNotFound : rpc::kServerError;
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, "application/json");
    if (status == http::status::unauthorized) res.set(http::field::www_authenticate, "Bearer realm=\"drovelith\"");
    if (status == http::status::method_not_allowed) res.set(http::field::allow, "POST, DELETE");
    res.body() = dump_json(rpc_error(nullptr, code, std::move(message)));
    // With a body left unread the connection cannot be reused: its bytes would be taken for the
    // start of the next request.
    const bool keep = co_await write(std::move(res), req.keep_alive() && !unread);
    // Closing a TCP socket with input still unread can reset it and lose the answer on its way, so
    // the rest is drained first, up to a bound.
    if (unread) co_await drain_and_close(16 * kMcpBodyLimit);
    co_return keep;
  }

  // Handles one POST body in order: size, content type, revision, JSON, message shape, session,
  // then the calls. No tool runs until all of these have passed.
  asio::awaitable<bool> post(Parser& parser) {
    const unsigned version = parser.get().version();
    // A declared length that is too big is refused before any of the body is read.
    if (auto length = parser.content_length(); length && *length > kMcpBodyLimit) {
      co_return co_await too_large(version);
    }
    // Must be set before the read: it catches chunked bodies, which declare no length and so pass
    // the check above.
    parser.body_limit(kMcpBodyLimit);
    if (!parser.is_done()) {
      auto [ec, n] = co_await http::async_read(socket(), buffer(), parser, kMcpAsTuple);
      if (ec == http::error::body_limit) co_return co_await too_large(version);
      // After a failed read the position in the input is unknown, so the connection ends whatever
      // the client asked for.
      if (ec) {
        (void)co_await send_rpc_error(version, false, http::status::bad_request, rpc::kParseError,
                                      "Parse error: the body could not be read: " + ec.message());
        co_return false;
      }
    }
    arm({});
    const auto& req = parser.get();
    const bool keep = req.keep_alive();
    // Compares the first 16 characters, the length of "application/json", so that
    // "application/json; charset=utf-8" is accepted.
    if (auto type = req.find(http::field::content_type);
        type == req.end() || type->value().substr(0, 16) != "application/json") {
      co_return co_await send_rpc_error(version, keep, http::status::unsupported_media_type, rpc::kServerError,
                                        "Unsupported Media Type: Content-Type must be application/json");
    }
    // A missing header is accepted. One that is present has to name a supported revision, but is
    // not compared with the session's.
    if (auto v = req.find(kVersionHeader); v != req.end() && !is_supported_protocol_version(v->value())) {
      co_return co_await send_rpc_error(version, keep, http::status::bad_request, rpc::kServerError,
                                        "Bad Request: Unsupported protocol version: " + std::string(v->value()));
    }
    auto body = json::parse(req.body());
    if (!body.ok()) {
      co_return co_await send_rpc_error(version, keep, http::status::bad_request, rpc::kParseError,
                                        "Parse error: " + body.error().text());
    }
    const bool batch = body->is_array();
    std::vector<RpcMessage> messages;
    if (batch) {
      if (body->empty()) {
        co_return co_await send_rpc_error(version, keep, http::status::bad_request, rpc::kInvalidRequest,
                                          "Invalid Request: an empty batch");
      }
      // A bad member does not fail the batch; it gets its own error among the responses. A single
      // bad message is answered with 400 instead.
      for (const auto& m : *body) messages.push_back(read_rpc_message(m));
    } else {
      messages.push_back(read_rpc_message(*body));
      if (messages.front().kind == RpcMessage::Kind::Invalid) {
        co_return co_await send_json(http::status::bad_request, version, keep, Headers(),
                                     rpc_error(messages.front().id, rpc::kInvalidRequest, messages.front().problem));
      }
    }

    // Only a request counts: an "initialize" without an id is a notification and starts no
    // session.
    const auto initialize = std::find_if(messages.begin(), messages.end(), [](const RpcMessage& m) {
      return m.kind == RpcMessage::Kind::Request && m.method == "initialize";
    });
    const auto session_header = req.find(kSessionHeader);
    if (initialize != messages.end() && session_header == req.end()) {
      // The other messages of the batch would need a session that does not exist yet.
      if (messages.size() > 1) {
        co_return co_await send_rpc_error(version, keep, http::status::bad_request, rpc::kInvalidRequest,
                                          "Invalid Request: initialize must be sent alone");
      }
      co_return co_await start_session(*initialize, version, keep);
    }
    if (session_header == req.end()) {
      co_return co_await send_rpc_error(version, keep, http::status::bad_request, rpc::kServerError,
                                        "Bad Request: Mcp-Session-Id header is required");
    }
    // The lookup also marks the session as used. `session` is a copy, so a DELETE or an eviction
    // during a long call does not pull it away.
    auto session = endpoint_->sessions.find(session_header->value());
    if (!session) {
      co_return co_await send_rpc_error(version, keep, http::status::not_found, rpc::kSessionNotFound, "Session not found");
    }

    // Responses keep the order of the requests while the calls run later. A batch of ping,
    // tools/call, a notification and a bad message gives three responses (result, null, error) and
    // call_slots {1}; the null is filled in when the call ends.
    std::vector<json::Value> responses;
    std::vector<CheckedCall> calls;  // in order, each with the index of its response
    std::vector<std::size_t> call_slots;
    for (const auto& m : messages) {
      if (m.kind == RpcMessage::Kind::Invalid) {
        responses.push_back(rpc_error(m.id, rpc::kInvalidRequest, m.problem));
        continue;
      }
      // Notifications and the client's own responses get no answer.
      if (m.kind != RpcMessage::Kind::Request) continue;
      Answered a = answer_request(m);
      if (a.response) {
        responses.push_back(std::move(*a.response));
      } else {
        // The size before the push is the index of the placeholder, so these two lines must stay
        // in this order.
        call_slots.push_back(responses.size());
        responses.push_back(nullptr);
        calls.push_back(std::move(*a.call));
      }
    }
    Headers headers;
    headers.emplace_back(std::string(kSessionHeader), session->id);
    // Nothing asked for an answer, so 202 goes out with no body and no content type.
    if (responses.empty()) co_return co_await send(http::status::accepted, version, keep, "", "", std::move(headers));

    const auto accept = req.find(http::field::accept);
    // An event stream is used only for one call sent outside a batch; everything else is answered
    // as plain JSON.
    const bool stream = !batch && calls.size() == 1 && accept != req.end() && accepts_event_stream(accept->value());
    if (stream) co_return co_await stream_call(*session, std::move(calls.front()), version, keep);
    // A JSON answer has no stream to notice the client going; the socket is watched instead, and a
    // client that leaves takes its calls with it (a call that waits for the user is withdrawn).
    auto run_all = [&]() -> asio::awaitable<void> {
      // Calls of a batch run one after another, so a call waiting for the user holds up those
      // behind it.
      for (std::size_t i = 0; i < calls.size(); ++i) {
        responses[call_slots[i]] = co_await run_call(*session, std::move(calls[i]));
      }
    };
    using namespace asio::experimental::awaitable_operators;
    // The operator finishes with whichever side ends first and cancels the other. Index 0 means
    // the calls are done, index 1 that the client left. With no calls the first side ends at once.
    const auto first = co_await (run_all() || copilot::peer_left(socket()));
    if (first.index() == 1) {
      copilot::copilot_log("MCP client left before its tool call was answered; the call is withdrawn");
      co_return false;
    }
    // A single message that gets this far has exactly one response.
    if (!batch) co_return co_await send_json(http::status::ok, version, keep, headers, std::move(responses.front()));
    // A batch is answered with an array even when only one response is in it.
    json::Value all = json::Value::array();
    for (auto& r : responses) all.push_back(std::move(r));
    co_return co_await send_json(http::status::ok, version, keep, headers, std::move(all));
  }

  // Whatever the tool's outcome, it is returned as a JSON-RPC result built by call_result; no
  // JSON-RPC error is made here. Only the tool and the arguments are moved out of `call`, so its
  // id is still there for the answer.
  asio::awaitable<json::Value> run_call(const McpSession& session, CheckedCall call) {
    McpCall handed{session.client, session.id, std::move(call.tool), std::move(call.arguments)};
    ToolOutcome outcome = co_await endpoint_->call(std::move(handed));
    co_return rpc_result(call.id, call_result(outcome));
  }

  // Bad params are answered with HTTP 200 and an error that carries the request's id, and no
  // session is made.
  asio::awaitable<bool> start_session(const RpcMessage& m, unsigned version, bool keep) {
    if (!m.params.is_object()) {
      co_return co_await send_json(http::status::ok, version, keep, Headers(),
                                   rpc_error(m.id, rpc::kInvalidParams, "Invalid params: an object is expected"));
    }
    auto requested = m.params.find("protocolVersion");
    if (requested == m.params.end() || !requested->is_string()) {
      co_return co_await send_json(http::status::ok, version, keep, Headers(),
                                   rpc_error(m.id, rpc::kInvalidParams, "Invalid params: \"protocolVersion\" must be a string"));
    }
    // Copied into a string because the view may point into the request's params. An unsupported
    // revision is no error: the client is offered the newest and decides whether to go on.
    const std::string negotiated(negotiate_protocol_version(requested->get_ref<const std::string&>()));
    McpSession session = endpoint_->sessions.create(client_info_of(m.params), negotiated);
    Headers headers;
    // The client learns its session id from this header alone; later requests must send it back.
    headers.emplace_back(std::string(kSessionHeader), session.id);
    co_return co_await send_json(http::status::ok, version, keep, std::move(headers),
                                 rpc_result(m.id, initialize_result(negotiated)));
  }

  // The one call's answer as an event stream: pings while the tool runs, then the response.
  asio::awaitable<bool> stream_call(McpSession session, CheckedCall call, unsigned version, bool keep) {
    // Only the headers are set here; stream_events writes the body. The status is 200 before the
    // tool has run, so a failure can be reported only inside the event.
    http::response<http::empty_body> res{http::status::ok, version};
    res.set(http::field::content_type, "text/event-stream");
    res.set(http::field::cache_control, "no-cache");
    res.set(kSessionHeader, session.id);
    // 11 stands for HTTP/1.1, the first version with chunked encoding. For HTTP/1.0 the end of the
    // stream is shown by closing, so keep-alive is ruled out.
    const bool chunked = version >= 11;
    res.keep_alive(keep && chunked);
    copilot::SseStreamOptions options{endpoint_->options.keepalive_interval, chunked};
    // The session and the call are moved into the producer, which owns them while the tool runs.
    // It is mutable because the call is moved on from there.
    copilot::EventProducer producer = [this, session = std::move(session),
                                       call = std::move(call)](copilot::EventSink sink) mutable -> asio::awaitable<void> {
      json::Value response = co_await run_call(session, std::move(call));
      (void)co_await sink(dump_json(response));
    };
    const bool whole = co_await copilot::stream_events(socket(), std::move(res), options, std::move(producer));
    // Without chunks the client sees the end of the body only when the sending side is shut down.
    if (whole && !chunked) {
      boost::system::error_code ignored;
      socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
    // Reuse needs a stream sent in full, a client that wants it and chunks that mark the end.
    co_return whole && keep && chunked;
  }

  // Answers first and drains afterwards, so the client can read the reason even while it is still
  // sending. The limit is spelled out in the message and has to change together with
  // kMcpBodyLimit.
  asio::awaitable<bool> too_large(unsigned version) {
    (void)co_await send_rpc_error(version, false, http::status::payload_too_large, rpc::kServerError,
                                  "Payload Too Large: the body is over 2 MiB");
    co_await drain_and_close(16 * kMcpBodyLimit);
    co_return false;
  }

  // For failures tied to no particular request; the id is therefore null. Errors that belong to a
  // request go through send_json with its id.
  asio::awaitable<bool> send_rpc_error(unsigned version, bool keep, http::status status, int code, std::string message) {
    co_return co_await send_json(status, version, keep, Headers(), rpc_error(nullptr, code, std::move(message)));
  }

  asio::awaitable<bool> send_json(http::status status, unsigned version, bool keep,
                                  Headers headers, json::Value body) {
    co_return co_await send(status, version, keep, "application/json", dump_json(body), std::move(headers));
  }

  asio::awaitable<bool> send(http::status status, unsigned version, bool keep, std::string_view type, std::string body,
                             Headers headers) {
    http::response<http::string_body> res{status, version};
    // An empty type leaves the header out, for answers without a body.
    if (!type.empty()) res.set(http::field::content_type, type);
    for (const auto& [name, value] : headers) res.set(name, value);
    res.body() = std::move(body);
    co_return co_await write(std::move(res), keep);
  }

  // `res` is taken by value so that it lives in the coroutine's frame until the write ends;
  // async_write only refers to it.
  asio::awaitable<bool> write(http::response<http::string_body> res, bool keep) {
    res.keep_alive(keep);
    // Sets the length from the body, so the body must be complete by now.
    res.prepare_payload();
    auto [ec, n] = co_await http::async_write(socket(), res, kMcpAsTuple);
    // A failed write also ends the connection.
    co_return !ec && keep;
  }

  // Shared, so a connection still at work keeps the options and the sessions alive after the
  // server object is gone.
  std::shared_ptr<Endpoint> endpoint_;
};

class McpServerImpl final : public McpServer {
 public:
  McpServerImpl(asio::any_io_executor executor, std::shared_ptr<Endpoint> endpoint)
      : endpoint_(std::move(endpoint)),
        listener_(std::make_shared<copilot::LocalHttpListener>(std::move(executor), [e = endpoint_](tcp::socket socket) {
          return std::make_shared<McpConnection>(std::move(socket), e);
        })) {}

  // Kept apart from start() so that a port that cannot be bound is reported before anything is
  // accepted.
  Result<void, std::string> bind() { return listener_->bind(endpoint_->options.port); }
  void start() { listener_->start(); }
  std::uint16_t port() const override { return listener_->port(); }
  // Takes effect at the next request, on open connections too, since the token is checked for each
  // one. Sessions and calls already running are left as they are.
  void set_token(std::string token) override {
    std::lock_guard lock(endpoint_->token_mu);
    endpoint_->token = std::move(token);
  }
  std::size_t session_count() const override { return endpoint_->sessions.size(); }
  void close() override { listener_->close(); }

 private:
  // Must stay declared before listener_: members are initialized in this order, and the listener's
  // callback copies endpoint_.
  std::shared_ptr<Endpoint> endpoint_;
  std::shared_ptr<copilot::LocalHttpListener> listener_;
};

}  // namespace

Result<std::shared_ptr<McpServer>, std::string> start_mcp_server(asio::any_io_executor executor,
                                                                 std::shared_ptr<app::AppHandle> app,
                                                                 McpServerOptions options) {
  auto endpoint = std::make_shared<Endpoint>();
  endpoint->app = std::move(app);
  // Copied before the options are moved on the next line; the other way round, the token could be
  // read from a moved-from object.
  endpoint->token = options.token;
  endpoint->options = std::move(options);
  auto server = std::make_shared<McpServerImpl>(std::move(executor), endpoint);
  // On failure the server is dropped unstarted and the caller gets the bind error's text.
  if (auto bound = server->bind(); !bound.ok()) return Err{bound.error()};
  server->start();
  return std::shared_ptr<McpServer>(server);
}

}  // namespace drovelith::mcp
