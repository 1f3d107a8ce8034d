/*
 * Relays JSON-RPC lines from an input stream to the local MCP endpoint over HTTP and writes the
 * answers back as lines. run_stdio_relay loads port and token once, then hands each non-blank line
 * to a Relay. Requests other than initialize each get a thread, so their answers may come out in
 * another order than the requests went in; the rest is answered on the reading thread before the
 * next line is read. All threads share the session id and the output streams under one mutex.
 * finish() must run after the last line: it joins the threads, then ends the session.
 */
#include "app/mcp/stdio_relay.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <istream>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/mcp/controller.hpp"
#include "app/mcp/protocol.hpp"
#include "app/settings/config_manager.hpp"

namespace drovelith::mcp {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// What one exchange brought back. Once reached is true, a failure shows as status 502 with a
// JSON-RPC error as its body.
struct RelayAnswer {
  bool reached = false;  // false: nothing answered at the address
  unsigned status = 0;
  std::string body;
  std::string session_id;
};

class Relay {
 public:
  Relay(std::uint16_t port, std::string token, std::ostream& out, std::ostream& err)
      : port_(port), token_(std::move(token)), url_(endpoint_url(port)), out_(out), err_(err) {}

  // One message from standard input.
  void relay_line(const std::string& line) {
    auto parsed = json::parse(line);
    const RpcMessage m = parsed.ok() ? read_rpc_message(*parsed) : RpcMessage{};
    if (m.kind == RpcMessage::Kind::Request && m.method != "initialize") {
      // The line and id are captured by value, because the caller's string is overwritten by the
      // next line read.
      workers_.emplace_back([this, line, id = m.id] { answer(line, id); });
      return;
    }
    // initialize, notifications, responses and what does not parse go in order: the session
    // must exist before anything else is sent.
    answer(line, m.kind == RpcMessage::Kind::Invalid ? json::Value(nullptr) : m.id);
  }

  // Waits for the answers still due and ends the session.
  void finish() {
    // Joined before mu_ is taken, since the workers lock it to write their answers. Ending the
    // session first could cut off calls still running.
    for (auto& t : workers_) t.join();
    workers_.clear();
    std::string session;
    {
      std::lock_guard lock(mu_);
      session = session_id_;
    }
    if (!session.empty()) (void)exchange(http::verb::delete_, "", session);
  }

 private:
  void answer(const std::string& line, const json::Value& id) {
    // The id is copied and the lock released before the exchange, so a slow tool call holds up
    // neither other requests nor their output.
    std::string session;
    {
      std::lock_guard lock(mu_);
      session = session_id_;
    }
    RelayAnswer a = exchange(http::verb::post, line, session);
    if (!a.reached) {
      say_not_running();
      // A null id means there is no request to answer, so the client gets nothing on standard
      // output.
      if (!id.is_null()) write(rpc_error(id, rpc::kServerError, "Drovelith is not running"));
      return;
    }
    if (!a.session_id.empty()) {
      std::lock_guard lock(mu_);
      session_id_ = a.session_id;
    }
    if (a.status == 202 || a.body.empty()) return;
    auto body = json::parse(a.body);
    if (!body.ok()) {
      if (!id.is_null()) write(rpc_error(id, rpc::kInternalError, "an answer that is not JSON (HTTP " + std::to_string(a.status) + ")"));
      return;
    }
    // A transport error names no request; the client needs its own id to match it.
    if (body->is_object() && body->contains("error") && (*body)["id"].is_null() && !id.is_null()) (*body)["id"] = id;
    if (a.status == 401) say("drovelith mcp-stdio: the token was refused; restart this command after regenerating it");
    write(*body);
  }

  // Makes one blocking round trip on a connection and io_context of its own, so threads can call
  // it at the same time without sharing a socket.
  RelayAnswer exchange(http::verb method, const std::string& body, const std::string& session) {
    RelayAnswer a;
    try {
      asio::io_context io;
      tcp::socket socket(io);
      socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_));
      a.reached = true;
      http::request<http::string_body> req{method, std::string(kMcpPath), 11};
      req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
      req.set(http::field::authorization, "Bearer " + token_);
      // Accepting JSON alone keeps the endpoint from answering with an event stream, which
      // answer() could not parse as one JSON body.
      req.set(http::field::accept, "application/json");
      if (!session.empty()) req.set("mcp-session-id", session);
      if (method == http::verb::post) {
        req.set(http::field::content_type, "application/json");
        req.body() = body;
      }
      req.keep_alive(false);
      req.prepare_payload();
      http::write(socket, req);
      boost::beast::flat_buffer buffer;
      http::response_parser<http::string_body> parser;
      // Lifts Beast's default limit on response bodies, so a large tool result is still read
      // whole.
      parser.body_limit(boost::none);
      http::read(socket, buffer, parser);
      auto& res = parser.get();
      a.status = res.result_int();
      a.body = std::move(res.body());
      if (auto it = res.find("mcp-session-id"); it != res.end()) a.session_id = std::string(it->value());
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
    } catch (const boost::system::system_error& e) {
      // A failed connect leaves reached false. A failure after it becomes an error with a null id,
      // which answer() replaces with the request's own.
      if (!a.reached) return a;
      a.status = 502;
      a.body = rpc_error(nullptr, rpc::kServerError, std::string("the answer broke off: ") + e.what()).dump();
    }
    return a;
  }

  void say_not_running() {
    char text[512];
    std::snprintf(text, sizeof text, kRelayNotRunningText, url_.c_str());
    say(text);
  }

  void say(const std::string& text) {
    std::lock_guard lock(mu_);
    err_ << text << '\n';
    err_.flush();
  }

  void write(const json::Value& message) {
    // Indent -1 keeps the message on one line, as the framing needs, and replace substitutes
    // invalid UTF-8 where dump would otherwise throw.
    const std::string line = message.dump(-1, ' ', false, json::Value::error_handler_t::replace);
    std::lock_guard lock(mu_);
    out_ << line << '\n';
    out_.flush();
  }

  const std::uint16_t port_;
  const std::string token_;
  const std::string url_;
  std::ostream& out_;
  std::ostream& err_;
  std::mutex mu_;           // the streams and the session
  std::string session_id_;  // guarded by mu_
  std::vector<std::thread> workers_;  // the reading thread's only
};

}  // namespace

int run_stdio_relay(std::istream& in, std::ostream& out, std::ostream& err) {
  auto config = copilot::LLMConfigManager::create();
  if (!config) {
    err << "drovelith mcp-stdio: the settings cannot be found: " << config.error().display_text() << '\n';
    return 1;
  }
  auto settings = (*config)->load_settings();
  if (!settings) {
    err << "drovelith mcp-stdio: the settings cannot be read: " << settings.error().display_text() << '\n';
    return 1;
  }
  const auto& mcp = settings->mcp_server;
  auto token = (*config)->load_named_secret(kTokenEntry);
  // The order matters: the load must have succeeded before the optional is looked at, and that
  // must hold a value before its text is. The port range makes the narrowing cast below lossless.
  if (!mcp.enabled || mcp.port < 1 || mcp.port > 65535 || !token || !*token || (*token)->empty()) {
    err << kRelayOffText << '\n';
    return 1;
  }
  Relay relay(static_cast<std::uint16_t>(mcp.port), std::move(**token), out, err);
  std::string line;
  while (std::getline(in, line)) {
    // Drops the carriage return of a CRLF line ending, which getline leaves in place.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    relay.relay_line(line);
  }
  relay.finish();
  return 0;
}

}  // namespace drovelith::mcp
