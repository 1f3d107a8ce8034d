// The browser back end over real loopback sockets: the pages as served, who may open them, and the
// message contract over the page's WebSocket.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/loopback_peer.hpp"
#ifndef _WIN32
#include "tests/support/curl_status.hpp"
#endif
#include "shell/browser/browser_shell.hpp"
#include "shell/sim/sim_backend.hpp"

namespace drovelith::shell::browser {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json::Value;

// A browser shell on a two-thread pool, with a command that streams on a channel.
struct BrowserRig {
  sim::SimBackend backend;
  sim::SimPlugins plugins;
  Shell shell{build_app_context(embedded_pages()), backend, plugins.plugins()};
  asio::io_context io;  // after the shell: its connections go first
  std::unique_ptr<BrowserShell> server;
  std::vector<std::thread> threads;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};

  BrowserRig() {
    shell.set_command_handler([this](Invocation call, Reply reply) {
      if (call.command == "stream") {
        auto channel = call.channel("onEvent");
        if (!channel) return reply.fail(channel.error());
        for (int i = 0; i < 50; ++i) (void)channel->send(i);
        return reply.ok("done");
      }
      if (call.command == "emit") return reply.ok(shell.emit("hello", call.window).ok());
      reply.fail(unknown_command_error(call.command));
    });
    auto started = BrowserShell::start(io.get_executor(), shell, embedded_pages());
    EXPECT_TRUE(started);
    server = std::move(*started);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~BrowserRig() {
    server->stop();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
};

struct Answer {
  unsigned status = 0;
  std::string body;
  http::response<http::string_body> res;
};

Answer get(const BrowserRig& rig, const std::string& target, const std::string& cookie = {}) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::address_v4::loopback(), rig.server->port()));
  http::request<http::empty_body> req(http::verb::get, target, 11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(rig.server->port()));
  if (!cookie.empty()) req.set(http::field::cookie, cookie);
  http::write(stream, req);
  beast::flat_buffer buffer;
  Answer a;
  http::read(stream, buffer, a.res);
  a.status = a.res.result_int();
  a.body = a.res.body();
  return a;
}

std::string cookie_of(const BrowserRig& rig) {
  return "drovelith_" + std::to_string(rig.server->port()) + "=" + rig.server->token();
}

TEST(BrowserShell, ServesEveryEmbeddedFileAsStored) {
  BrowserRig rig;
  const auto& table = embedded_pages();
  ASSERT_FALSE(table.entries().empty());
  for (const auto& entry : table.entries()) {
    SCOPED_TRACE(entry.path);
    const Answer a = get(rig, std::string(entry.path) + "?v=1", cookie_of(rig));
    const std::string_view path(entry.path);
    if (path.ends_with(".html")) continue;  // documents: below
    ASSERT_EQ(a.status, 200u);
    const auto stored = (*table.serve(entry.path))->body;
    EXPECT_EQ(a.body, std::string(stored.begin(), stored.end()));
    EXPECT_EQ(a.res[http::field::content_type], content_type_for(path));
  }
  // A document opened with the token: the host script first, the policy as a header, the cookie.
  const Answer doc = get(rig, "/sidebar.html?token=" + rig.server->token());
  ASSERT_EQ(doc.status, 200u);
  EXPECT_NE(doc.body.find("<head><script src=\"/__drovelith/host.js\"></script>"), std::string::npos);
  EXPECT_NE(doc.res["Content-Security-Policy"].find("script-src 'self'"), std::string::npos);
  EXPECT_EQ(doc.res[http::field::set_cookie].substr(0, cookie_of(rig).size()), cookie_of(rig));
  EXPECT_EQ(get(rig, "/__drovelith/host.js", cookie_of(rig)).body, browser_host_script());

  struct Case { std::string target; std::string cookie; unsigned status; };
  const std::string token = rig.server->token();
  for (const Case& c : {Case{"/nosuch.js", cookie_of(rig), 404}, Case{"/assets/", cookie_of(rig), 404},
                        Case{"/", cookie_of(rig), 404}, Case{"/sidebar.html", "", 403},
                        Case{"/sidebar.html", cookie_of(rig), 403},  // a document needs the token itself
                        Case{"/sidebar.html?token=wrong", "", 403}, Case{"/drovelith.svg", "", 403},
                        Case{"/drovelith.svg", "drovelith_1=" + token, 403},
                        Case{"/updater.html?x=1&token=" + token, "", 200}}) {
    EXPECT_EQ(get(rig, c.target, c.cookie).status, c.status) << c.target << " " << c.cookie;
  }
}

// A client may connect well before it sends (a browser's preconnect does): its owner is checked
// once its request comes, and it is answered.
TEST(BrowserShell, AnswersAClientThatConnectsLongBeforeItsRequest) {
  BrowserRig rig;
  for (const auto wait : {std::chrono::milliseconds(0), std::chrono::milliseconds(150)}) {
    SCOPED_TRACE(wait.count());
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::address_v4::loopback(), rig.server->port()));
    std::this_thread::sleep_for(wait);
    http::request<http::empty_body> req(http::verb::get, "/__drovelith/host.js", 11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(rig.server->port()));
    req.set(http::field::cookie, cookie_of(rig));
    beast::error_code ec;
    http::write(stream, req, ec);
    ASSERT_FALSE(ec) << ec.message();
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.result_int(), 200u);
  }
}

// The port stays the shell's while it listens: neither a second shell nor another program's
// socket asking to share the address (SO_REUSEADDR, which Windows would grant past a listener
// that did not bind exclusively) takes it.
TEST(BrowserShell, ASecondListenerOnItsPortIsRefused) {
  BrowserRig rig;
  const auto port = rig.server->port();
  auto second = BrowserShell::start(rig.io.get_executor(), rig.shell, embedded_pages(), port);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "cannot listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use");

  asio::io_context io;
  tcp::acceptor intruder(io);
  intruder.open(tcp::v4());
  intruder.set_option(tcp::acceptor::reuse_address(true));
  beast::error_code ec;
  intruder.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  EXPECT_TRUE(ec) << "another socket was bound to the shell's port";

  EXPECT_EQ(get(rig, "/__drovelith/host.js", cookie_of(rig)).status, 200u);
}

// Opens the page WebSocket; fails with the refusal.
Result<std::unique_ptr<websocket::stream<tcp::socket>>, std::string> open_socket(
    asio::io_context& io, const BrowserRig& rig, const std::string& target, const std::string& origin) {
  auto ws = std::make_unique<websocket::stream<tcp::socket>>(io);
  ws->next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), rig.server->port()));
  ws->set_option(websocket::stream_base::decorator(
      [origin](websocket::request_type& req) { req.set(http::field::origin, origin); }));
  beast::error_code ec;
  websocket::response_type res;
  ws->handshake(res, "127.0.0.1:" + std::to_string(rig.server->port()), target, ec);
  if (ec) return Err{std::to_string(res.result_int())};
  return ws;
}

TEST(BrowserShell, RefusesSocketsWithoutTokenOriginOrLabel) {
  BrowserRig rig;
  asio::io_context io;
  const std::string token = rig.server->token();
  struct Case { std::string target; std::string origin; bool ok; };
  for (const Case& c : {Case{"/__drovelith/ws?label=sidebar", rig.server->origin(), false},
                        Case{"/__drovelith/ws?label=sidebar&token=x" + token, rig.server->origin(), false},
                        Case{"/__drovelith/ws?label=sidebar&token=" + token, "http://evil.invalid", false},
                        Case{"/__drovelith/ws?label=sidebar&token=" + token, "http://localhost:" + std::to_string(rig.server->port()), false},
                        Case{"/__drovelith/ws?label=sidebar&token=" + token, "", false},
                        Case{"/__drovelith/ws?label=ghost&token=" + token, rig.server->origin(), false},
                        Case{"/other?label=sidebar&token=" + token, rig.server->origin(), false},
                        Case{"/__drovelith/ws?label=sidebar&token=" + token, rig.server->origin(), true}}) {
    auto ws = open_socket(io, rig, c.target, c.origin);
    EXPECT_EQ(ws.ok(), c.ok) << c.target << " from " << c.origin;
    if (!ws.ok()) {
      EXPECT_EQ(ws.error(), "403");
    }
  }
}

TEST(BrowserShell, CarriesTheMessageContractInOrder) {
  BrowserRig rig;
  asio::io_context io;
  const std::string base = "/__drovelith/ws?token=" + rig.server->token() + "&label=";
  auto side = open_socket(io, rig, base + "sidebar", rig.server->origin());
  auto ball = open_socket(io, rig, base + "floatingball", rig.server->origin());
  ASSERT_TRUE(side && ball);
  auto send = [](auto& ws, const Value& m) { ws->write(asio::buffer(m.dump())); };
  auto next = [](auto& ws) {
    beast::flat_buffer b;
    ws->read(b);
    return Value::parse(beast::buffers_to_string(b.data()));
  };
  send(*ball, {{"kind", "invoke"}, {"id", 1}, {"cmd", "plugin:event|listen"}, {"args", {{"event", "hello"}}}});
  EXPECT_EQ(next(*ball), (Value{{"kind", "reply"}, {"id", 1}, {"ok", true}, {"value", nullptr}}));
  send(*side, {{"kind", "invoke"}, {"id", 2}, {"cmd", "stream"}, {"args", {{"onEvent", "__CHANNEL__:9"}}}});
  for (int i = 0; i < 50; ++i) EXPECT_EQ(next(*side), (Value{{"kind", "channel"}, {"id", 9}, {"message", i}}));
  EXPECT_EQ(next(*side)["value"], "done");
  send(*side, {{"kind", "invoke"}, {"id", 3}, {"cmd", "emit"}});
  EXPECT_EQ(next(*ball), (Value{{"kind", "event"}, {"event", "hello"}, {"payload", "sidebar"}}));
  EXPECT_EQ(next(*side)["value"], true);  // the sidebar does not listen: only its reply comes
  send(*side, {{"kind", "invoke"}, {"id", 4}, {"cmd", "plugin:window|hide"}});
  EXPECT_EQ(next(*side)["error"], "plugin:window|hide not allowed for window \"sidebar\"");
  send(*side, {{"kind", "invoke"}, {"id", 5}, {"cmd", "plugin:opener|open_url"}, {"args", {{"url", "file:///etc/passwd"}}}});
  EXPECT_EQ(next(*side)["ok"], false);
  EXPECT_TRUE(rig.plugins.opener->opened().empty());
}

// The owner by user id and a client run as another user; on Windows the owner check is the
// platform's peer suite.
#ifndef _WIN32
TEST(LoopbackPeer, FindsTheOwnerOfAConnectedSocket) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  const auto ep = [](const tcp::endpoint& e) { return platform::Ipv4Endpoint{e.address().to_v4().to_uint(), e.port()}; };
  auto uid = platform::loopback_peer_uid(ep(server.local_endpoint()), ep(server.remote_endpoint()));
  ASSERT_TRUE(uid) << uid.error();
  EXPECT_EQ(*uid, ::getuid());
  EXPECT_TRUE(platform::loopback_peer_is_same_user(ep(server.local_endpoint()), ep(server.remote_endpoint())));
  // A peer that is not connected to us is nobody's.
  EXPECT_FALSE(platform::loopback_peer_uid(ep(server.local_endpoint()), {0x7f000001, 1}));

  // The awaited form, as the services ask it: one runtime thread checks many connections at once.
  std::vector<tcp::socket> clients, servers;
  for (int i = 0; i < 64; ++i) {
    clients.emplace_back(io).connect(acceptor.local_endpoint());
    servers.push_back(acceptor.accept());
  }
  int same = 0, strangers = 0;
  for (auto& s : servers) {
    asio::co_spawn(io, platform::async_loopback_peer_is_same_user(ep(s.local_endpoint()), ep(s.remote_endpoint())),
                   [&](std::exception_ptr, bool yes) { same += yes; });
    asio::co_spawn(io, platform::async_loopback_peer_is_same_user(ep(s.local_endpoint()), {0x7f000001, 1}),
                   [&](std::exception_ptr, bool yes) { strangers += !yes; });
  }
  io.run_for(std::chrono::seconds(10));
  EXPECT_EQ(same, 64);
  EXPECT_EQ(strangers, 64);
}

// Runs curl against the server (`prefix` may switch users first): the page document, or the
// WebSocket handshake. The HTTP status, or 0 when the server answered nothing. After a switch of
// protocols curl waits for more; its time limit ends it and it still reports the status.
int request_with_curl(const BrowserRig& rig, const std::string& prefix, bool websocket) {
  const std::string token = "token=" + rig.server->token();
  const std::string url = rig.server->origin() + (websocket ? "/__drovelith/ws?label=sidebar&" : "/sidebar.html?") + token;
  const std::string headers = websocket ? "-H 'Connection: Upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 13' "
                                          "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' -H 'Origin: " +
                                              rig.server->origin() + "' "
                                        : "";
  return drovelith::testing::curl_status(prefix, "-m 1 " + headers + "'" + url + "'");
}

TEST(BrowserShell, RefusesConnectionsFromAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user (nobody)";
  if (std::system("command -v setpriv >/dev/null && command -v curl >/dev/null") != 0) {
    GTEST_SKIP() << "needs setpriv and curl to run a client as another user";
  }
  BrowserRig rig;
  // The same requests: answered for us, nothing at all for `nobody`.
  const std::string nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  ASSERT_EQ(std::system((nobody + "curl --version >/dev/null").c_str()), 0) << "curl does not run as nobody";
  EXPECT_EQ(request_with_curl(rig, "", true), 101);
  EXPECT_EQ(request_with_curl(rig, nobody, true), 0);
  EXPECT_EQ(request_with_curl(rig, "", false), 200);
  EXPECT_EQ(request_with_curl(rig, nobody, false), 0);
}

#endif

}  // namespace
}  // namespace drovelith::shell::browser
