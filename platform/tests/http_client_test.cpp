// The HTTP layer against a real loopback server: requests as sent, streamed bodies, error
// statuses, cut connections, cancellation that closes the connection, time limits, proxies from
// the environment, and the text helpers.

#include "platform/http_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_http_server.hpp"
#include "tests/support/run_coroutine.hpp"

#include <unistd.h>

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#endif

namespace drovelith::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::BodyEnd;
using testing::BodyPiece;
using testing::LoopbackHttpServer;
using testing::run_coroutine;
using testing::ScriptedResponse;

HttpRequest post(const LoopbackHttpServer& server, std::string path, std::string body) {
  HttpRequest r;
  r.method = "POST";
  r.url = server.base_url() + path;
  r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer k-123"}};
  r.body = std::move(body);
  return r;
}

struct Outcome {
  int status = 0;
  std::string reason;
  std::optional<std::string> content_type;
  std::vector<std::string> pieces;
  std::optional<HttpError> error;  // of send, or of the body
};

asio::awaitable<Outcome> exchange(HttpClient client, HttpRequest request) {
  Outcome out;
  auto response = co_await client.send(std::move(request));
  if (!response) {
    out.error = response.error();
    co_return out;
  }
  out.status = response->status();
  out.reason = response->reason();
  out.content_type = response->header("content-type");
  for (;;) {
    auto piece = co_await response->next_chunk();
    if (!piece) {
      out.error = piece.error();
      break;
    }
    if (!piece->has_value()) break;
    out.pieces.push_back(**piece);
  }
  co_return out;
}

void set_env(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

void unset_env(const char* name) {
#ifdef _WIN32
  _putenv_s(name, "");
#else
  ::unsetenv(name);
#endif
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string all;
  for (const auto& p : pieces) all += p;
  return all;
}

TEST(HttpClient, SendsTheRequestAndStreamsTheBody) {
  LoopbackHttpServer server;
  server.respond_always(testing::sse_response({{"data: a\n\n", {}}, {"data: b\n\n", 5ms}, {"data: [DONE]\n\n", 5ms}}));
  HttpClient client;
  const std::string body(3000, 'x');  // large enough that libcurl would ask for 100-continue
  Outcome out = run_coroutine(exchange(client, post(server, "/v1/chat/completions", body)));

  ASSERT_FALSE(out.error) << out.error->message;
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.reason, "OK");
  EXPECT_EQ(out.content_type, "text/event-stream");
  EXPECT_EQ(joined(out.pieces), "data: a\n\ndata: b\n\ndata: [DONE]\n\n");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer k-123");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_FALSE(requests[0].header("expect"));
  EXPECT_EQ(requests[0].body, body);
}

TEST(HttpClient, AnErrorStatusIsAResponseWithABody) {
  LoopbackHttpServer server;
  server.respond_always(testing::json_response(401, "Unauthorized", R"({"error":{"message":"bad key"}})"));
  HttpClient client;
  Outcome out = run_coroutine(exchange(client, post(server, "/x", "{}")));
  ASSERT_FALSE(out.error) << out.error->message;
  EXPECT_EQ(out.status, 401);
  EXPECT_EQ(out.reason, "Unauthorized");
  EXPECT_EQ(joined(out.pieces), R"({"error":{"message":"bad key"}})");
}

TEST(HttpClient, ACutConnectionEndsTheBodyWithATransferError) {
  LoopbackHttpServer server;
  server.respond_always(testing::sse_response({{"data: a\n\n", {}}, {"data: b", 5ms}}, BodyEnd::Cut));
  HttpClient client;
  Outcome out = run_coroutine(exchange(client, post(server, "/x", "{}")));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->kind, HttpErrorKind::Transfer) << out.error->message;
  EXPECT_EQ(joined(out.pieces), "data: a\n\ndata: b");
}

// A body far larger than the buffer, read only after the engine had to pause the transfer,
// arrives whole and in order.
TEST(HttpClient, ASlowReaderPausesTheTransferAndLosesNothing) {
  LoopbackHttpServer server;
  std::string expected;
  std::vector<BodyPiece> pieces;
  for (int i = 0; i < 400; ++i) {
    std::string p = "data: " + std::to_string(i) + std::string(200, 'y') + "\n\n";
    expected += p;
    pieces.push_back({p, {}});
  }
  server.respond_always(testing::sse_response(pieces));
  HttpClientOptions options;
  options.body_buffer_pieces = 2;
  HttpClient client(options);
  auto read = [&]() -> asio::awaitable<std::string> {
    auto response = co_await client.send(post(server, "/x", "{}"));
    EXPECT_TRUE(response);
    asio::steady_timer wait(co_await asio::this_coro::executor, 100ms);
    co_await wait.async_wait(asio::use_awaitable);
    auto all = co_await response->read_all();
    EXPECT_TRUE(all);
    co_return all ? *all : std::string();
  };
  EXPECT_EQ(run_coroutine(read()), expected);
}

// The first piece arrives while the server still holds the stream open; cancelling the wait for
// the next one (here: a timer wins an `||`) stops the transfer and closes the connection.
TEST(HttpClient, CancellingAWaitStopsAStalledTransferAtOnce) {
  using namespace asio::experimental::awaitable_operators;
  LoopbackHttpServer server;
  server.respond_always(testing::sse_response({{"data: first\n\n", {}}}, BodyEnd::Stall));
  HttpClient client;
  auto run = [&]() -> asio::awaitable<void> {
    auto response = co_await client.send(post(server, "/x", "{}"));
    EXPECT_TRUE(response);
    auto first = co_await response->next_chunk();
    EXPECT_TRUE(first && first->has_value());
    if (first && first->has_value()) {
      EXPECT_EQ(**first, "data: first\n\n");
    }

    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    auto which = co_await (response->next_chunk() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(which.index(), 1u);  // the timer won; the body wait was cancelled

    auto after = co_await response->next_chunk();
    EXPECT_FALSE(after);
    if (!after) {
      EXPECT_EQ(after.error().kind, HttpErrorKind::Cancelled);
    }
  };
  run_coroutine(run());
  EXPECT_TRUE(server.wait_for_peer_closed(1, 10s));
}

TEST(HttpClient, DroppingTheResponseClosesTheConnection) {
  LoopbackHttpServer server;
  server.respond_always(testing::sse_response({{"data: first\n\n", {}}}, BodyEnd::Stall));
  HttpClient client;
  auto run = [&]() -> asio::awaitable<void> {
    auto response = co_await client.send(post(server, "/x", "{}"));
    EXPECT_TRUE(response);
    auto first = co_await response->next_chunk();
    EXPECT_TRUE(first);
  };
  run_coroutine(run());
  EXPECT_TRUE(server.wait_for_peer_closed(1, 10s));
}

TEST(HttpClient, TheResponseOutlivesTheClientHandle) {
  LoopbackHttpServer server;
  server.respond_always(testing::sse_response({{"one", {}}, {"two", 20ms}}));
  auto run = [&]() -> asio::awaitable<std::string> {
    std::optional<HttpClient> client;
    client.emplace();
    auto response = co_await client->send(post(server, "/x", "{}"));
    client.reset();
    auto all = co_await response->read_all();
    co_return all ? *all : all.error().message;
  };
  EXPECT_EQ(run_coroutine(run()), "onetwo");
}

TEST(HttpClient, ATimeLimitEndsASilentExchange) {
  LoopbackHttpServer server;
  ScriptedResponse slow = testing::sse_response({{"late", {}}});
  slow.head_delay = 3s;
  server.respond_always(slow);
  HttpClient client;
  HttpRequest r = post(server, "/x", "{}");
  r.timeout = 100ms;
  Outcome out = run_coroutine(exchange(client, r));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->kind, HttpErrorKind::Timeout) << out.error->message;
}

TEST(HttpClient, RefusedConnectionIsAConnectError) {
  // A port that is bound but not listening refuses connections, and stays ours meanwhile.
  asio::io_context ioc;
  asio::ip::tcp::socket reserved(ioc);
  reserved.open(asio::ip::tcp::v4());
  reserved.bind({asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = reserved.local_endpoint().port();
  HttpClient client;
  HttpRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  Outcome out = run_coroutine(exchange(client, r));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->kind, HttpErrorKind::Connect) << out.error->message;
  EXPECT_EQ(out.error->message.find("/"), std::string::npos) << "no URL in the text: " << out.error->message;
}

TEST(HttpClient, RefusesWhatIsNotAPlainHttpRequest) {
  HttpClient client;
  struct Case {
    std::string url;
    std::vector<HttpHeader> headers;
  };
  const std::vector<Case> cases = {
      {"file:///etc/passwd", {}},
      {"ftp://127.0.0.1/x", {}},
      {"http://127.0.0.1:1/a b", {}},
      {"http://127.0.0.1:1/", {{"Authorization", "Bearer a\r\nX-Injected: 1"}}},
      {"http://127.0.0.1:1/", {{"Bad Name", "v"}}},
  };
  for (const auto& c : cases) {
    HttpRequest r;
    r.url = c.url;
    r.headers = c.headers;
    Outcome out = run_coroutine(exchange(client, r));
    ASSERT_TRUE(out.error) << c.url;
    EXPECT_EQ(out.error->kind, HttpErrorKind::InvalidRequest) << c.url << ": " << out.error->message;
  }
}

// The loopback server stands in for a forward proxy: the request line carries the absolute URL.
TEST(HttpClient, UsesTheProxyOfTheEnvironmentAndOfTheOptions) {
  LoopbackHttpServer proxy;
  proxy.respond_always(testing::json_response(200, "OK", "via proxy"));
  {
    set_env("http_proxy", proxy.base_url());
    HttpClient client;
    HttpRequest r;
    r.url = "http://provider.invalid/v1/models";
    Outcome out = run_coroutine(exchange(client, r));
    unset_env("http_proxy");
    ASSERT_FALSE(out.error) << out.error->message;
    EXPECT_EQ(joined(out.pieces), "via proxy");
  }
  {
    HttpClientOptions o;
    o.proxy = proxy.base_url();
    HttpClient client(o);
    HttpRequest r;
    r.url = "http://other.invalid/feed";
    Outcome out = run_coroutine(exchange(client, r));
    ASSERT_FALSE(out.error) << out.error->message;
  }
  auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "http://provider.invalid/v1/models");
  EXPECT_EQ(requests[1].target, "http://other.invalid/feed");
}

TEST(HttpClient, ManyConcurrentStreamsOnAThreadPool) {
  LoopbackHttpServer server;
  server.respond_always(testing::sse_response(testing::split_every(std::string(5000, 'z'), 97)));
  HttpClient client;
  auto one = [&]() -> asio::awaitable<std::size_t> {
    auto response = co_await client.send(post(server, "/x", "{}"));
    if (!response) co_return 0;
    auto all = co_await response->read_all();
    co_return all ? all->size() : 0;
  };
  auto many = [&]() -> asio::awaitable<std::size_t> {
    using namespace asio::experimental::awaitable_operators;
    auto [a, b] = co_await (one() && one());
    auto [c, d] = co_await (one() && one());
    co_return a + b + c + d;
  };
  EXPECT_EQ(run_coroutine(many(), 3), 4u * 5000u);
}

// A one-thread HTTPS server on 127.0.0.1 that answers every request with "secure".
class TlsServer {
 public:
  TlsServer(const std::string& cert_pem, const std::string& key_pem) : ssl_(asio::ssl::context::tls_server) {
    ssl_.use_certificate_chain(asio::buffer(cert_pem));
    ssl_.use_private_key(asio::buffer(key_pem), asio::ssl::context::pem);
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    asio::co_spawn(ioc_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~TlsServer() {
    ioc_.stop();
    thread_.join();
  }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  asio::awaitable<void> serve(asio::ip::tcp::socket sock) {
    asio::ssl::stream<asio::ip::tcp::socket> tls(std::move(sock), ssl_);
    auto tuple = asio::as_tuple(asio::use_awaitable);
    if (auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, tuple); ec) co_return;
    asio::streambuf buf;
    if (auto [ec, n] = co_await asio::async_read_until(tls, buf, "\r\n\r\n", tuple); ec) co_return;
    static const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecure";
    co_await asio::async_write(tls, asio::buffer(answer), tuple);
    co_await tls.async_shutdown(tuple);
  }
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(ioc_, serve(std::move(sock)), asio::detached);
    }
  }

  asio::io_context ioc_;
  asio::ssl::context ssl_;
  asio::ip::tcp::acceptor acceptor_{ioc_};
  std::thread thread_;
};

// Verification is on: a certificate nobody vouches for is refused; the same server is
// accepted once its certificate is trusted, which also shows the address is checked against it.
TEST(HttpClient, VerifiesTheServersCertificate) {
  auto [cert, key] = testing::make_loopback_certificate();
  TlsServer server(cert, key);
  HttpRequest r;
  r.url = server.base_url() + "/feed";
  {
    HttpClient client;
    Outcome out = run_coroutine(exchange(client, r));
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->kind, HttpErrorKind::Tls) << out.error->message;
  }
  const auto ca = std::filesystem::temp_directory_path() / ("drovelith-http-ca-" + std::to_string(::getpid()) + ".pem");
  std::ofstream(ca) << cert;
  {
    HttpClientOptions o;
    o.ca_file = ca.string();
    HttpClient client(o);
    Outcome out = run_coroutine(exchange(client, r));
    ASSERT_FALSE(out.error) << out.error->message;
    EXPECT_EQ(joined(out.pieces), "secure");
  }
  std::filesystem::remove(ca);
}

#ifdef _WIN32
// The user's proxy settings written where Windows keeps them (the connection settings that the
// Internet options page writes and WinHTTP reads); the earlier value is put back.
class UserProxySettings {
 public:
  // `script`: the address of a configuration script to use; empty: none.
  UserProxySettings(const std::string& proxy, const std::string& bypass, const std::string& script = {}) {
    RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections", 0,
                    nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key_, nullptr);
    DWORD size = 0;
    if (RegQueryValueExW(key_, kValue, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
      saved_.resize(size);
      saved_ok_ = RegQueryValueExW(key_, kValue, nullptr, nullptr, saved_.data(), &size) == ERROR_SUCCESS;
    }
    std::string blob;
    auto put32 = [&](std::uint32_t v) { blob.append(reinterpret_cast<const char*>(&v), sizeof(v)); };
    put32(0x46);   // the layout's version
    put32(1);      // change counter
    // Direct connections allowed, a manual proxy set, a configuration script named.
    put32(1 | (proxy.empty() ? 0 : 2) | (script.empty() ? 0 : 4));
    put32(static_cast<std::uint32_t>(proxy.size()));
    blob += proxy;
    put32(static_cast<std::uint32_t>(bypass.size()));
    blob += bypass;
    put32(static_cast<std::uint32_t>(script.size()));
    blob += script;
    blob.append(32, '\0');
    RegSetValueExW(key_, kValue, 0, REG_BINARY, reinterpret_cast<const BYTE*>(blob.data()), static_cast<DWORD>(blob.size()));
  }
  ~UserProxySettings() {
    if (saved_ok_) {
      RegSetValueExW(key_, kValue, 0, REG_BINARY, saved_.data(), static_cast<DWORD>(saved_.size()));
    } else {
      RegDeleteValueW(key_, kValue);
    }
    RegCloseKey(key_);
  }
  UserProxySettings(const UserProxySettings&) = delete;
  UserProxySettings& operator=(const UserProxySettings&) = delete;

 private:
  static constexpr const wchar_t* kValue = L"DefaultConnectionSettings";
  HKEY key_ = nullptr;
  std::vector<BYTE> saved_;
  bool saved_ok_ = false;
};

std::string host_port(const LoopbackHttpServer& server) {
  return server.base_url().substr(std::string_view("http://").size());
}

// A proxy (or server) that answers every request with `text`, so a test sees which one it took.
void answer_always(LoopbackHttpServer& server, std::string text) {
  server.respond_always(testing::json_response(200, "OK", std::move(text)));
}

// The system's proxy is taken when neither the environment nor the options name one; loopback
// addresses go direct.
TEST(HttpClient, UsesTheSystemProxyUnlessTheEnvironmentOrTheOptionsNameOne) {
  LoopbackHttpServer system_proxy;
  answer_always(system_proxy, "via the system's proxy");
  LoopbackHttpServer env_proxy;
  answer_always(env_proxy, "via the environment's proxy");
  LoopbackHttpServer direct;
  answer_always(direct, "direct");
  UserProxySettings settings(host_port(system_proxy), "*.intranet.invalid;<local>");

  struct Case {
    const char* what;
    std::optional<std::string> option;
    bool environment;
    std::string url;
    std::string expected;
  };
  const Case cases[] = {
      {"system", std::nullopt, false, "http://provider.invalid/v1/models", "via the system's proxy"},
      {"system, another host", std::nullopt, false, "http://feed.invalid/latest.json", "via the system's proxy"},
      {"loopback", std::nullopt, false, direct.base_url() + "/local", "direct"},
      {"environment", std::nullopt, true, "http://provider.invalid/v1/models", "via the environment's proxy"},
      {"options", env_proxy.base_url(), false, "http://other.invalid/feed", "via the environment's proxy"},
      {"options: none", std::string(), false, direct.base_url() + "/none", "direct"},
  };
  for (const Case& c : cases) {
    if (c.environment) set_env("http_proxy", env_proxy.base_url());
    HttpClientOptions o;
    o.proxy = c.option;
    HttpClient client(o);
    HttpRequest r;
    r.url = c.url;
    Outcome out = run_coroutine(exchange(client, r));
    if (c.environment) unset_env("http_proxy");
    ASSERT_FALSE(out.error) << c.what << ": " << out.error->message;
    EXPECT_EQ(joined(out.pieces), c.expected) << c.what;
  }
  ASSERT_EQ(system_proxy.requests().size(), 2u);
  EXPECT_EQ(system_proxy.requests()[0].target, "http://provider.invalid/v1/models");
}

// A configuration script named in the settings chooses the proxy for each address (its answer
// kept per scheme and host); loopback addresses still go direct, and without a script to be had
// the manual proxy is taken.
TEST(HttpClient, UsesTheProxyThatTheSystemsConfigurationScriptChooses) {
  LoopbackHttpServer script_proxy;
  answer_always(script_proxy, "via the script's proxy");
  LoopbackHttpServer manual_proxy;
  answer_always(manual_proxy, "via the manual proxy");
  LoopbackHttpServer direct;
  answer_always(direct, "direct");
  LoopbackHttpServer script;
  testing::ScriptedResponse pac = testing::json_response(
      200, "OK", "function FindProxyForURL(url, host) { return \"PROXY " + host_port(script_proxy) + "\"; }\n");
  for (auto& [name, value] : pac.headers) {
    if (name == "Content-Type") value = "application/x-ns-proxy-autoconfig";
  }
  script.respond_always(pac);
  UserProxySettings settings(host_port(manual_proxy), "", script.base_url() + "/proxy.pac");

  struct Case {
    const char* what;
    std::string url;
    std::string expected;
  };
  const Case cases[] = {
      {"the script's proxy", "http://provider.pac.invalid/v1/models", "via the script's proxy"},
      {"the same host again, from the cache", "http://provider.pac.invalid/v1/chat", "via the script's proxy"},
      {"another host", "http://feed.pac.invalid/latest.json", "via the script's proxy"},
      {"loopback", direct.base_url() + "/local", "direct"},
  };
  for (const Case& c : cases) {
    HttpClient client;
    HttpRequest r;
    r.url = c.url;
    Outcome out = run_coroutine(exchange(client, r));
    ASSERT_FALSE(out.error) << c.what << ": " << out.error->message;
    EXPECT_EQ(joined(out.pieces), c.expected) << c.what;
  }
  ASSERT_EQ(script_proxy.requests().size(), 3u);
  EXPECT_EQ(script_proxy.requests()[0].target, "http://provider.pac.invalid/v1/models");
  // One fetch of the script per host at most: the second request to a host asked nothing.
  EXPECT_LE(script.requests().size(), 2u);
  EXPECT_GE(script.requests().size(), 1u);
  EXPECT_TRUE(manual_proxy.requests().empty());

  // A script that cannot be had gives no answer: the manual proxy is taken.
  LoopbackHttpServer missing;
  missing.respond_always(testing::json_response(404, "Not Found", "{}"));
  UserProxySettings broken(host_port(manual_proxy), "", missing.base_url() + "/proxy.pac");
  HttpClient client;
  HttpRequest r;
  r.url = "http://provider.missing.invalid/v1/models";
  Outcome out = run_coroutine(exchange(client, r));
  ASSERT_FALSE(out.error) << out.error->message;
  EXPECT_EQ(joined(out.pieces), "via the manual proxy");
  EXPECT_FALSE(missing.requests().empty()) << "the script was not looked for";
}

// Without a bundle of its own the client trusts what the system's certificate store trusts: the
// test's certificate is refused, accepted once it is in the user's root store, refused again once
// it is taken out.
TEST(HttpClient, TrustsTheCertificatesOfTheSystemStore) {
  auto [cert, key] = testing::make_loopback_certificate();
  TlsServer server(cert, key);
  HttpRequest r;
  r.url = server.base_url() + "/feed";
  auto kind_of = [&]() -> std::optional<HttpErrorKind> {
    HttpClient client;
    Outcome out = run_coroutine(exchange(client, r));
    if (!out.error) {
      EXPECT_EQ(joined(out.pieces), "secure");
      return std::nullopt;
    }
    return out.error->kind;
  };
  EXPECT_EQ(kind_of(), HttpErrorKind::Tls);

  DWORD der_size = 0;
  ASSERT_TRUE(CryptStringToBinaryA(cert.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &der_size, nullptr, nullptr));
  std::vector<BYTE> der(der_size);
  ASSERT_TRUE(CryptStringToBinaryA(cert.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &der_size, nullptr, nullptr));
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  ASSERT_NE(store, nullptr);
  PCCERT_CONTEXT added = nullptr;
  ASSERT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), der_size, CERT_STORE_ADD_REPLACE_EXISTING,
                                               &added));
  // What programs see as the trusted roots (the view libcurl reads): wine's holds only the host's
  // certificates, never one the user adds.
  bool visible = false;
  if (HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT")) {
    for (PCCERT_CONTEXT c = nullptr; !visible && (c = CertEnumCertificatesInStore(roots, c)) != nullptr;) {
      visible = c->cbCertEncoded == der_size && std::memcmp(c->pbCertEncoded, der.data(), der_size) == 0;
      if (visible) CertFreeCertificateContext(c);
    }
    CertCloseStore(roots, 0);
  }
  if (visible) {
    EXPECT_EQ(kind_of(), std::nullopt);
  }
  CertDeleteCertificateFromStore(added);  // frees the context too
  CertCloseStore(store, 0);
  if (!visible) GTEST_SKIP() << "the system's root view does not show a certificate the user adds (wine's holds the host's only)";
  EXPECT_EQ(kind_of(), HttpErrorKind::Tls);
}
#endif

TEST(HttpText, ReasonPhrases) {
  EXPECT_EQ(standard_reason_phrase(401), "Unauthorized");
  EXPECT_EQ(standard_reason_phrase(429), "Too Many Requests");
  EXPECT_EQ(standard_reason_phrase(503), "Service Unavailable");
  EXPECT_FALSE(standard_reason_phrase(299));
  EXPECT_FALSE(standard_reason_phrase(799));
}

TEST(HttpText, HeaderValues) {
  EXPECT_TRUE(is_valid_header_value("Bearer sk-abc\t123"));
  EXPECT_FALSE(is_valid_header_value("Bearer sk\n"));
  EXPECT_FALSE(is_valid_header_value(std::string("a\0b", 3)));
  EXPECT_FALSE(is_valid_header_value("a\x7f"));
  EXPECT_TRUE(is_valid_header_name("X-Api-Key"));
  EXPECT_FALSE(is_valid_header_name("X Api"));
  EXPECT_FALSE(is_valid_header_name(""));
}

TEST(HttpText, Charsets) {
  EXPECT_EQ(decode_body_text("caf\xE9", "text/plain; charset=ISO-8859-1"), "caf\xC3\xA9");
  EXPECT_EQ(decode_body_text("caf\xC3\xA9", "application/json"), "caf\xC3\xA9");
  EXPECT_EQ(decode_body_text("x\xFF", std::nullopt), "x\xEF\xBF\xBD");
}

}  // namespace
}  // namespace drovelith::platform
