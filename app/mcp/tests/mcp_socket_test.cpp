// The MCP endpoint over real sockets: the HTTP and JSON-RPC refusals as a table, sessions, the
// tool list, and tool calls through the approval desk (allowed, denied, the client leaving) with
// their audit lines. The service runs on two threads; each case talks to it with a blocking
// HTTP client of its own, and the editor's tools are a recorder behind the action seam.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/copilot/editor_tools.hpp"
#include "app/mcp/approval_gate.hpp"
#include "app/mcp/server.hpp"
#include "tests/support/session_test_support.hpp"
#include "tests/support/temp_configuration.hpp"

namespace drovelith::mcp {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The token start() gives the server and auth() sends; cases about a refused token build their
// headers by hand.
constexpr const char* kToken = "mcp-test-token-7c1f";
constexpr const char* kPages = "drovelith://localhost";

// One answer as the tests see it. A status of 0 means no complete response was read, so it fails
// any comparison with a real HTTP status.
struct HttpReply {
  int status = 0;
  std::string session;
  std::string body;
  // The JSON answer, or the one event of an SSE answer.
  json::Value json() const {
    // A body starting with "{" is taken as plain JSON even if a string inside it contains "data:
    // ". Otherwise the text after that six-character prefix is cut at the line's end: ":
    // ping\n\ndata: {\"id\":5}\n\n" gives {"id":5}.
    std::string_view text = body;
    if (auto data = text.find("data: "); data != std::string_view::npos && !text.starts_with("{")) {
      text = text.substr(data + 6);
      text = text.substr(0, text.find('\n'));
    }
    // Text that does not parse gives a null value, so indexing into it yields more nulls and the
    // expectation fails instead of an exception being thrown.
    auto v = json::parse(text);
    return v.ok() ? *v : json::Value();
  }
};

// Runs a real server on two background threads while the test body acts as both the client and the
// user at the approval desk. Each test calls start() first, since send() needs server_ for its
// port. The tools are replaced by a recorder whose list, ran(), shows which calls got through.
class McpEndpoint : public ::testing::Test {
 protected:
  McpEndpoint() {
    // The threads start in the constructor's body, when every member they could touch has been
    // built. The work guard keeps run() from returning before a server exists.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~McpEndpoint() override {
    // The order matters: closing the server ends its connections, dropping the guard lets run()
    // return once the remaining work is done, and only then can the joins finish. Members are
    // destroyed after that, with no thread left using them.
    if (server_) server_->close();
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  void start(std::uint16_t port = 0) {
    // Stands in for the editor: it notes the tool's name and succeeds with {"ran": name}. It runs
    // on the service threads, hence the lock.
    auto run_action = [this](std::shared_ptr<app::AppHandle>, std::string name,
                             copilot::ActionArgs) -> asio::awaitable<copilot::ActionOutcome> {
      {
        std::lock_guard lk(mu_);
        ran_.push_back(name);
      }
      co_return copilot::ActionOutcome(copilot::ActionResult::ok(json::Value{{"ran", name}}));
    };
    McpServerOptions o;
    o.port = port;
    o.token = kToken;
    o.allowed_origins = {kPages};
    o.run_action = run_action;
    // The approving caller gets the same recorder as the server, so a tool is recorded whichever
    // of the two runs it. The desk, audit log and activity log are the fixture's own, which lets
    // tests decide calls and read their traces.
    o.call_tool = make_approving_caller({app_, config_.manager(), desk_, audit_, activity_, run_action});
    auto [server, error] = launch(std::move(o));
    // A fatal assertion here leaves only start(), not the test that called it.
    ASSERT_TRUE(server) << error;
    server_ = server;
  }

  // The server, or nothing and the start's error.
  std::pair<std::shared_ptr<McpServer>, std::string> launch(McpServerOptions o) {
    // Kept apart from start() so that a test can try a second server and look at the error without
    // failing.
    auto started = start_mcp_server(ctx_.get_executor(), app_, std::move(o));
    if (!started.ok()) return {nullptr, started.error()};
    return {*started, ""};
  }

  // Sends one request on a fresh connection and blocks until the answer is complete. A test that
  // has to act while a call waits must therefore run this on another thread.
  HttpReply send(std::string_view method, const std::string& body, std::vector<std::string> headers,
                 std::string target = "/mcp") {
    tcp::socket s(client_ctx_);
    s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), server_->port()));
    // The request is written out by hand so that cases can send exactly the headers they name,
    // including wrong or absent ones. Content-Length is added here for every method, as 0 for an
    // empty body.
    std::string raw = std::string(method) + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& h : headers) raw += h + "\r\n";
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    asio::write(s, asio::buffer(raw));
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    boost::system::error_code ec;
    http::read(s, buffer, res, ec);
    HttpReply r;
    // A connection that ends before a full response gives the default reply with status 0.
    if (ec) return r;
    r.status = static_cast<int>(res.result_int());
    r.session = std::string(res["mcp-session-id"]);
    r.body = res.body();
    return r;
  }
  // The headers of a well-behaved client. Accepting both types means a single tools/call may come
  // back as an event stream, which HttpReply::json() unpacks. An empty session leaves its header
  // out, as initialize needs.
  static std::vector<std::string> auth(const std::string& session = "") {
    std::vector<std::string> h{std::string("Authorization: Bearer ") + kToken, "Content-Type: application/json",
                               "Accept: application/json, text/event-stream"};
    if (!session.empty()) h.push_back("Mcp-Session-Id: " + session);
    return h;
  }
  // Builds a request by joining text, so params must already be valid JSON and method must need no
  // escaping. rpc(2, "ping") gives {"jsonrpc":"2.0","id":2,"method":"ping","params":{}}.
  static std::string rpc(int id, const std::string& method, const std::string& params = "{}") {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":)" + params + "}";
  }
  // Opens a session and returns its id for auth(). The name "test-client" sent here is what
  // approval requests and audit lines are later expected to show.
  std::string initialize(const std::string& version = "2025-06-18") {
    HttpReply r = send("POST", rpc(1, "initialize", R"({"protocolVersion":")" + version +
                                                        R"(","capabilities":{},"clientInfo":{"name":"test-client","version":"1"}})"),
                       auth());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.session;
  }
  // Polls the desk every 2 ms for up to 5 s. On a timeout it returns whatever is waiting, possibly
  // fewer than n, so callers assert the size before indexing.
  std::vector<copilot::ApprovalRequest> wait_for_waiting(std::size_t n) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    std::vector<copilot::ApprovalRequest> w;
    while ((w = desk_->waiting()).size() < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
    return w;
  }
  // Returns a copy taken under the lock, as a service thread may be adding to the list.
  std::vector<std::string> ran() {
    std::lock_guard lk(mu_);
    return ran_;
  }
  std::vector<json::Value> audit() {
    // Flushed first so that lines already queued are in the file before it is read back.
    audit_->flush();
    return copilot::read_recent_audit(config_.manager()->config_dir());
  }

  testing::TempConfiguration config_;
  app::SharedState state_ = app::SharedState::create();
  std::shared_ptr<app::RecordingAppHandle> app_ = std::make_shared<app::RecordingAppHandle>(state_);
  std::shared_ptr<copilot::ApprovalDesk> desk_ = std::make_shared<copilot::ApprovalDesk>();
  std::shared_ptr<copilot::ToolAuditLog> audit_ = std::make_shared<copilot::ToolAuditLog>(config_.manager()->config_dir());
  std::shared_ptr<ActivityLog> activity_ = std::make_shared<ActivityLog>();
  std::mutex mu_;
  std::vector<std::string> ran_;  // guarded by mu_
  // Declared before the guard, the threads and the server, so it is destroyed after them.
  asio::io_context ctx_{2};
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ctx_);
  std::vector<std::thread> threads_;
  // Separate from ctx_ and never run: the client's sockets use only blocking calls, which need no
  // thread serving them.
  asio::io_context client_ctx_;
  std::shared_ptr<McpServer> server_;
};

// One session is used for the whole table, so each row also checks that the rows before it did not
// end it.
TEST_F(McpEndpoint, RefusalsAndJsonRpcErrorsAnswerAsTheirTable) {
  start();
  const std::string session = initialize();
  ASSERT_EQ(session.size(), 32u);
  struct Case {
    std::string name, method, body;
    std::vector<std::string> headers;
    std::string target;
    int status;
    int rpc_code;  // 0: no JSON-RPC error expected
  };
  // Adds one header to a copy of the usual set, for the rows that differ from a good request only
  // by their Origin.
  auto with = [](std::vector<std::string> h, std::string extra) {
    h.push_back(std::move(extra));
    return h;
  };
  // A row differs from an acceptable request in one respect, so its status can be put down to
  // that. The rows answered 200 with an error code are well-formed JSON-RPC whose content is
  // refused, while the 400 and 404 rows fail earlier.
  const std::vector<Case> cases = {
      {"no token", "POST", rpc(2, "ping"), {"Mcp-Session-Id: " + session}, "/mcp", 401, 0},
      {"a wrong token", "POST", rpc(2, "ping"), {"Authorization: Bearer nope", "Mcp-Session-Id: " + session}, "/mcp", 401, 0},
      {"a web page", "POST", rpc(2, "ping"), with(auth(session), "Origin: https://example.com"), "/mcp", 403, 0},
      {"the pages' own origin", "POST", rpc(2, "ping"), with(auth(session), std::string("Origin: ") + kPages), "/mcp", 200, 0},
      {"GET", "GET", "", auth(session), "/mcp", 405, 0},
      {"elsewhere", "POST", rpc(2, "ping"), auth(session), "/other", 404, 0},
      {"not JSON", "POST", "{nope", auth(session), "/mcp", 400, -32700},
      {"not a request", "POST", R"({"jsonrpc":"2.0","id":3})", auth(session), "/mcp", 400, -32600},
      {"an old JSON-RPC", "POST", R"({"jsonrpc":"1.0","id":3,"method":"ping"})", auth(session), "/mcp", 400, -32600},
      {"no session", "POST", rpc(2, "ping"), auth(), "/mcp", 400, -32000},
      {"an unknown session", "POST", rpc(2, "ping"), auth("no-such-session"), "/mcp", 404, -32001},
      {"an unknown method", "POST", rpc(4, "resources/list"), auth(session), "/mcp", 200, -32601},
      {"a call without a name", "POST", rpc(5, "tools/call", R"({"arguments":{}})"), auth(session), "/mcp", 200, -32602},
      {"an unknown tool", "POST", rpc(6, "tools/call", R"({"name":"rm_rf"})"), auth(session), "/mcp", 200, -32602},
      {"arguments that are no object", "POST", rpc(7, "tools/call", R"({"name":"execute_cmd","arguments":[1]})"),
       auth(session), "/mcp", 200, -32602},
      {"a notification", "POST", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", auth(session), "/mcp", 202, 0},
  };
  // Where the expected code is 0 only the status is compared; the body is not looked at.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = send(c.method, c.body, c.headers, c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.rpc_code != 0) {
      EXPECT_EQ(r.json()["error"]["code"], c.rpc_code) << r.body;
    }
  }
  // One byte over the limit, 2097153 spaces. That is not JSON either, so 413 rather than 400 shows
  // that the size is judged before the content.
  EXPECT_EQ(send("POST", std::string(kMcpBodyLimit + 1, ' '), auth(session)).status, 413);
  // The session outlived every malformed message.
  HttpReply ping = send("POST", rpc(9, "ping"), auth(session));
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.json()["result"], json::Value::object());
  // The refused tools/call rows must not have reached the recorder.
  EXPECT_TRUE(ran().empty());
}

TEST_F(McpEndpoint, SessionsNegotiateTheVersionAndEndWithDelete) {
  start();
  // A version the server knows is echoed back; an unknown one, such as 1999-01-01, is answered
  // with the first entry of kProtocolVersions instead of an error.
  for (const auto& [asked, got] : std::vector<std::pair<std::string, std::string>>{
           {"2025-03-26", "2025-03-26"}, {"2024-11-05", "2024-11-05"}, {"1999-01-01", std::string(kProtocolVersions.front())}}) {
    HttpReply r = send("POST", rpc(1, "initialize", R"({"protocolVersion":")" + asked + R"(","clientInfo":{"name":"c"}})"), auth());
    EXPECT_EQ(r.json()["result"]["protocolVersion"], got) << asked;
    EXPECT_EQ(r.json()["result"]["serverInfo"]["name"], "drovelith");
    EXPECT_TRUE(r.json()["result"]["capabilities"].contains("tools"));
  }
  // Each initialize made a session of its own, although they all came from the same client.
  EXPECT_EQ(server_->session_count(), 3u);
  const std::string session = initialize();
  EXPECT_EQ(send("DELETE", "", auth(session)).status, 200);
  // The id is dead after the first DELETE, so a second one and a ping both get 404. The count goes
  // from 3 to 4 with initialize() and back to 3.
  EXPECT_EQ(send("DELETE", "", auth(session)).status, 404);
  EXPECT_EQ(send("POST", rpc(2, "ping"), auth(session)).status, 404);
  EXPECT_EQ(server_->session_count(), 3u);
}

TEST_F(McpEndpoint, ToolsAreTheChatsEditorToolsAndTheContext) {
  start();
  const std::string session = initialize();
  json::Value tools = send("POST", rpc(2, "tools/list"), auth(session)).json()["result"]["tools"];
  const auto& editor = copilot::editor_tool_definitions();
  // The one extra tool is get_editor_context, which the list puts after the editor's own, so the
  // indexes below line up with the definitions.
  ASSERT_EQ(tools.size(), editor.size() + 1);
  for (std::size_t i = 0; i < editor.size(); ++i) {
    EXPECT_EQ(tools[i]["name"], editor[i].name);
    EXPECT_EQ(tools[i]["description"], editor[i].description);
    EXPECT_EQ(tools[i]["inputSchema"], editor[i].parameters);
  }
  EXPECT_EQ(tools.back()["name"], "get_editor_context");
  json::Value context = send("POST", rpc(3, "tools/call", R"({"name":"get_editor_context"})"), auth(session)).json()["result"];
  EXPECT_EQ(context["isError"], false);
  EXPECT_EQ(context["content"][0]["type"], "text");
  // No editor is connected: the context the chat's prompt would see then.
  auto shown = json::parse(context["content"][0]["text"].get<std::string>());
  ASSERT_TRUE(shown.ok());
  EXPECT_EQ((*shown)["connected"], false);
  EXPECT_EQ((*shown)["editorMode"], "unknown");
  // A read-only tool runs at once.
  json::Value found = send("POST", rpc(4, "tools/call", R"({"name":"search_node_templates","arguments":{"query":"print"}})"),
                           auth(session)).json()["result"];
  EXPECT_EQ(found["isError"], false);
  // The text is the recorder's result as compact JSON, which shows that the call went through the
  // action seam.
  EXPECT_EQ(found["content"][0]["text"], R"({"ran":"search_node_templates"})");
  // Only the search is listed: get_editor_context was answered without the action seam.
  EXPECT_EQ(ran(), std::vector<std::string>{"search_node_templates"});
}

TEST_F(McpEndpoint, EditingCallsWaitForTheUserNamingTheClient) {
  start();
  const std::string session = initialize();
  // The raw string needs the j delimiter because print(1)" contains the )" that would end a plain
  // one.
  const std::string call = rpc(5, "tools/call", R"j({"name":"execute_python","arguments":{"code":"print(1)"}})j");
  // Allowed.
  auto allowed = std::async(std::launch::async, [&] { return send("POST", call, auth(session)); });
  auto waiting = wait_for_waiting(1);
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].source, "mcp");
  EXPECT_EQ(waiting[0].client, "test-client");
  EXPECT_EQ(waiting[0].tool_name, "execute_python");
  EXPECT_EQ(waiting[0].args, json::Value({{"code", "print(1)"}}));
  // Nothing may run while the decision is open; checked before decide(), after which the tool
  // could run at any moment.
  EXPECT_TRUE(ran().empty());
  // A decision is matched by thread, run and tool call id together, so all three are taken from
  // the waiting request.
  ASSERT_TRUE(desk_->decide(waiting[0].thread_id, waiting[0].run_id, waiting[0].tool_call_id, {copilot::Decision::AllowOnce, {}}));
  json::Value result = allowed.get().json()["result"];
  EXPECT_EQ(result["isError"], false);
  EXPECT_EQ(ran(), std::vector<std::string>{"execute_python"});
  // Denied with a reason: a result with isError, never a JSON-RPC error.
  auto denied = std::async(std::launch::async, [&] { return send("POST", call, auth(session)); });
  waiting = wait_for_waiting(1);
  ASSERT_EQ(waiting.size(), 1u);
  ASSERT_TRUE(desk_->decide(waiting[0].thread_id, waiting[0].run_id, waiting[0].tool_call_id,
                            {copilot::Decision::Deny, std::string("not now")}));
  json::Value refused = denied.get().json();
  EXPECT_FALSE(refused.contains("error"));
  EXPECT_EQ(refused["result"]["isError"], true);
  EXPECT_EQ(refused["result"]["content"][0]["text"], "denied by the user: not now");
  // Still 1 from the allowed call: the denied one never reached the recorder.
  EXPECT_EQ(ran().size(), 1u);
  // "autoEdit" lets the call through at once.
  ASSERT_TRUE(config_.put_settings(R"({"agent":{"chatMode":"autoEdit"}})"));
  // Sent on this thread without a decision. If the changed mode were not picked up by the running
  // server, this would block waiting for an approval.
  EXPECT_EQ(send("POST", call, auth(session)).json()["result"]["isError"], false);
  EXPECT_EQ(ran().size(), 2u);

  auto entries = audit();
  // The entries come newest first: 0 is the autoEdit call, 1 the denied one and 2 the one allowed
  // once.
  ASSERT_EQ(entries.size(), 3u);
  for (const auto& e : entries) {
    EXPECT_EQ(e["source"], "mcp");
    EXPECT_EQ(e["client"], "test-client");
  }
  EXPECT_EQ(entries[0]["decidedBy"], "mode");
  EXPECT_EQ(entries[1]["outcome"], "denied");
  EXPECT_EQ(entries[1]["reason"], "not now");
  EXPECT_EQ(entries[2]["decision"], "allow_once");
  EXPECT_EQ(entries[2]["outcome"], "success");
}

TEST_F(McpEndpoint, AClientLeavingWhileItsCallWaitsIsForgotten) {
  start();
  const std::string session = initialize();
  {
    // The socket is opened by hand rather than through send(), which would block for an answer.
    // Leaving the scope destroys the socket, and that is how the client leaves.
    tcp::socket s(client_ctx_);
    s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), server_->port()));
    const std::string body = rpc(5, "tools/call", R"({"name":"execute_cmd","arguments":{"cmd":"quit"}})");
    std::string raw = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& h : auth(session)) raw += h + "\r\n";
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    asio::write(s, asio::buffer(raw));
    // The call must be at the desk before the socket closes, or the test would not cover a client
    // that leaves during the wait.
    ASSERT_EQ(wait_for_waiting(1).size(), 1u);
  }  // the client closes its connection
  // One deadline of 2 s covers both loops below, the desk emptying and the audit line appearing.
  const auto end = std::chrono::steady_clock::now() + 2s;
  while (!desk_->waiting().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(desk_->waiting().empty());
  EXPECT_TRUE(ran().empty());
  // The wait is forgotten before the call's audit line is queued: wait for the line too.
  auto entries = audit();
  while (entries.empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(2ms);
    entries = audit();
  }
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["outcome"], "cancelled");
}

// Answered as JSON, a call has no stream to notice the client going by; the endpoint watches the
// socket instead. Each way the answer can be JSON: one call that accepts only JSON, and a batch.
TEST_F(McpEndpoint, AClientLeavingWhileItsJsonAnsweredCallWaitsIsForgotten) {
  struct Case {
    const char* name;
    std::string accept;
    bool batch;
  };
  const Case cases[] = {
      {"one call, JSON accepted only", "Accept: application/json", false},
      {"a batch", "Accept: application/json, text/event-stream", true},
  };
  start();
  const std::string session = initialize();
  // The audit log lasts for the whole test, so each case waits for one line more than the cases
  // before it left.
  std::size_t audited = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string call = rpc(5, "tools/call", R"({"name":"execute_cmd","arguments":{"cmd":"quit"}})");
    // The batch puts a ping beside the waiting call. Its Accept header allows an event stream, but
    // a batch is answered as JSON all the same.
    const std::string body = c.batch ? "[" + rpc(4, "ping") + "," + call + "]" : call;
    {
      tcp::socket s(client_ctx_);
      s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), server_->port()));
      std::string raw = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n";
      for (const auto& h : auth(session)) {
        // The usual Accept header is left out so that the case's own is the only one sent.
        if (!h.starts_with("Accept:")) raw += h + "\r\n";
      }
      raw += c.accept + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      asio::write(s, asio::buffer(raw));
      ASSERT_EQ(wait_for_waiting(1).size(), 1u);
    }  // the client closes its connection
    const auto end = std::chrono::steady_clock::now() + 2s;
    while (!desk_->waiting().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(desk_->waiting().empty());
    auto entries = audit();
    while (entries.size() == audited && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(2ms);
      entries = audit();
    }
    ASSERT_EQ(entries.size(), audited + 1);
    EXPECT_EQ(entries.back()["outcome"], "cancelled");
    audited = entries.size();
    // The card goes: the call's last activity is no longer waiting. The audit line may be written
    // before the activity event is sent, so wait for that too.
    auto activity = app_->events_named(kActivityEvent);
    while ((activity.empty() || activity.back().payload["state"] != "done") &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(2ms);
      activity = app_->events_named(kActivityEvent);
    }
    ASSERT_FALSE(activity.empty());
    EXPECT_EQ(activity.back().payload["state"], "done");
    EXPECT_EQ(activity.back().payload["outcome"], "cancelled");
  }
  EXPECT_TRUE(ran().empty());
}

TEST_F(McpEndpoint, APortInUseIsAClearError) {
  start();
  McpServerOptions o;
  // The port the system picked for the first server, which is known to be taken while that server
  // runs.
  o.port = server_->port();
  o.token = kToken;
  auto [second, error] = launch(std::move(o));
  EXPECT_FALSE(second);
  EXPECT_EQ(error, "Address already in use");
  EXPECT_TRUE(tokens_equal("abc", "abc"));
  EXPECT_FALSE(tokens_equal("abc", "abd"));
  EXPECT_FALSE(tokens_equal("abc", "abcd"));
  // Two empty tokens do not count as equal, so an endpoint whose token is empty is not opened by
  // an empty bearer value.
  EXPECT_FALSE(tokens_equal("", ""));
}

}  // namespace
}  // namespace drovelith::mcp
