// The copilot service over real sockets: the route, origin and body tables, the request entry's
// one-event answers, and whole agent runs, against a scripted model (a fake stream behind the
// run's streaming seam) or a scripted provider on a loopback HTTP server. The service runs on
// two threads; each case talks to it with a blocking HTTP client of its own.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/copilot/server.hpp"
#include "app/history/formats.hpp"
#include "tests/support/client_socket.hpp"
#ifndef _WIN32
#include "tests/support/curl_status.hpp"
#endif
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/session_test_support.hpp"
#include "tests/support/temp_configuration.hpp"
#include "tests/support/temp_environment.hpp"

namespace drovelith::copilot {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// These two origins form the allow list that start() hands to the server. An allowed request gets
// its own origin echoed back, not a wildcard, so the tests compare the allow-origin header with
// these exact strings.
constexpr const char* kPagesOrigin = "drovelith://localhost";
constexpr const char* kBrowserOrigin = "http://127.0.0.1:5999";
// Expected on the answers of the route table whose status is not 403, including those to requests
// without an Origin header. It is compared as one string, so order and spacing count.
constexpr const char* kVary = "origin, access-control-request-method, access-control-request-headers";
// Compared byte for byte with the answers of the info route and the "info" method; its length is
// also the Content-Length a HEAD request must report.
constexpr const char* kInfoJson =
    R"({"agents":{"default":{"description":"Drovelith AI - Your Unreal Engine Blueprint development assistant."}}})";

// Uses EXPECT rather than ASSERT because a fatal gtest assertion can only stand in a function
// returning void. Text that does not parse is recorded as a failure that quotes it, and the caller
// goes on with a default value.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// A response flattened for comparison. Lookups must use lower-case names, since read_reply folds
// the names before storing them; a header that occurs twice keeps its last value.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool has(const std::string& name) const { return headers.count(name) != 0; }
  // Returning a marker for an absent header lets a table row expect absence through the same
  // EXPECT_EQ as a value. The 403 rows rely on it.
  std::string header(const std::string& name) const { return has(name) ? headers.at(name) : "<none>"; }
};

// Blocks until one whole response has been parsed. The buffer belongs to the caller because a read
// may take in bytes past the end of this response; a caller that reads two responses from one
// connection must pass the same buffer both times or lose them.
Reply read_reply(tcp::socket& socket, beast::flat_buffer& buffer, bool head = false) {
  http::response_parser<http::string_body> parser;
  // Beast's parser comes with a default body limit; lifting it leaves the length of an event
  // stream up to the test.
  parser.body_limit(boost::none);
  // A HEAD answer announces a Content-Length but carries no body. Without the skip the parser
  // would go on waiting for bytes that do not come.
  parser.skip(head);
  http::read(socket, buffer, parser);
  Reply r;
  r.status = static_cast<int>(parser.get().result_int());
  for (const auto& f : parser.get()) {
    std::string name(f.name_string());
    // The detour through unsigned char is needed because std::tolower is undefined for negative
    // values, which a plain char may hold.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = std::string(f.value());
  }
  r.body = parser.get().body();
  return r;
}

// Builds the raw bytes of an HTTP/1.1 request, so that a test can cut it in two, send it byte by
// byte or swap its version. The extra headers are given without their line ends.
std::string request_text(std::string_view method, std::string_view target, std::string_view body,
                         std::vector<std::string> extra = {}) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& h : extra) out += h + "\r\n";
  // A POST states its length even when the body is empty, as in "Content-Length: 0" for a cancel;
  // a GET without a body gets no such header. The number counts bytes, not characters.
  if (!body.empty() || method == "POST") out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

// The data texts of an event stream, in order; comments are skipped.
std::vector<std::string> data_of(const std::string& stream) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < stream.size()) {
    std::size_t end = stream.find("\n\n", at);
    // A last message that lacks its closing blank line is still taken, up to the end of the
    // stream.
    if (end == std::string::npos) end = stream.size();
    std::string message = stream.substr(at, end - at);
    // Only messages that start with "data: " count, and those six characters are cut off. "data:
    // A\n\n: ping\n\ndata: B\n\n" therefore gives "A" and "B".
    if (message.rfind("data: ", 0) == 0) out.push_back(message.substr(6));
    // Steps over the two newlines. After an unterminated last message this lands past the end,
    // which ends the loop.
    at = end + 2;
  }
  return out;
}

// Keeps one entry per data text, with "" where an event has no type, so an index into the types is
// also an index into the data.
std::vector<std::string> types_of(const std::vector<std::string>& data) {
  std::vector<std::string> out;
  for (const auto& d : data) out.push_back(parsed(d).value("type", ""));
  return out;
}

// A model stream played from a script; a step may wait for a gate first.
struct Step {
  // Without an item the step is only a wait: the stream passes on to the following step without
  // handing anything out.
  std::optional<LlmStreamItem> item;
  // Waited for before the delay and the item. The stream stays here until the test cancels the
  // token.
  std::optional<CancellationToken> gate;
  // Counted from the moment the gate, if there is one, has opened.
  std::chrono::milliseconds delay{0};
};

// Plays its steps to the run as if they came from a provider. The run pulls by calling next(), so
// a step's waiting begins only when the run asks for it, not when the stream is created.
class FakeStream final : public LlmChunkStream {
 public:
  explicit FakeStream(std::vector<Step> steps) : steps_(std::move(steps)) {}
  // Works through the steps until one has an item to hand out: gate first, then delay, then item.
  // Past the last step it returns nullopt, the end of the stream, and repeats that on further
  // calls.
  asio::awaitable<std::optional<LlmStreamItem>> next() override {
    while (at_ < steps_.size()) {
      // The position moves on before the waits, so a step is taken at most once. The reference
      // stays valid across the suspensions because the vector is not changed after construction.
      Step& s = steps_[at_++];
      if (s.gate) co_await s.gate->async_wait();
      if (s.delay.count() > 0) {
        asio::steady_timer t(co_await asio::this_coro::executor, s.delay);
        co_await t.async_wait(asio::use_awaitable);
      }
      // The item is moved out, which is fine because no step is visited twice.
      if (s.item) co_return std::move(*s.item);
    }
    co_return std::nullopt;
  }
  SizeHint size_hint() const override { return {}; }

 private:
  std::vector<Step> steps_;
  std::size_t at_ = 0;
};

// The model of a run: one script per call, and the conversation each call was given.
struct FakeModel {
  // The starter's body runs on the server's threads while the test's own thread counts calls or
  // swaps scripts, so both sides take this lock.
  std::mutex mu;
  // The script at index i answers the i-th model call, whichever run makes it. One run with a tool
  // round uses up two scripts. A test that replaces the list has to set next back to 0.
  std::vector<std::vector<Step>> calls;  // guarded by mu
  // Entry i is the conversation as it stood at call i, so a test can check what an earlier tool
  // round added to it.
  std::vector<std::vector<Message>> histories;
  std::vector<std::vector<std::string>> tools;  // the names of the tools each call was given
  std::vector<std::string> prompts;
  std::size_t next = 0;

  // The returned function holds a bare pointer to this object, so the model must outlive the
  // server that calls it. The client and the last argument are unnamed and ignored: nothing is
  // sent to the configured address through this path.
  StreamStarter starter() {
    return [this](LlmClient, const std::vector<Message>& history, const std::string& prompt,
                  const std::vector<ActionDefinition>& actions,
                  const std::optional<std::string>&) -> asio::awaitable<Result<LlmChunkStreamPtr, LlmError>> {
      std::vector<Step> steps;
      {
        // The block ends the lock before the stream is made and returned; the coroutine does not
        // suspend while holding it.
        std::lock_guard lk(mu);
        histories.push_back(history);
        prompts.push_back(prompt);
        tools.emplace_back();
        for (const auto& a : actions) tools.back().push_back(a.name);
        // The script is copied, so the same list can be played again after next is reset. A call
        // beyond the last script gets no steps, and its stream ends at once.
        if (next < calls.size()) steps = calls[next];
        ++next;
      }
      co_return LlmChunkStreamPtr(std::make_unique<FakeStream>(std::move(steps)));
    };
  }
  // Counts the calls that were started, also those past the end of the script list. Tests poll it
  // to learn that a run has reached its model.
  std::size_t call_count() {
    std::lock_guard lk(mu);
    return next;
  }
};

Step text(std::string t) { return {LlmStreamItem(LlmChunk(chunk::Text{std::move(t)})), {}, {}}; }
Step reasoning(std::string t) { return {LlmStreamItem(LlmChunk(chunk::Reasoning{std::move(t)})), {}, {}}; }
Step reasoning_start() { return {LlmStreamItem(LlmChunk(chunk::ReasoningStart{})), {}, {}}; }
Step tool_start(std::string id, std::string name) {
  return {LlmStreamItem(LlmChunk(chunk::ToolCallStart{std::move(id), std::move(name)})), {}, {}};
}
// The arguments are given as JSON text and parsed here, so a script can also hand over a value
// that is no object, such as "[1]".
Step tool_call(std::string id, std::string name, std::string args) {
  return {LlmStreamItem(LlmChunk(chunk::ToolCall{std::move(id), std::move(name), parsed(args), std::nullopt})), {}, {}};
}
// A step that only waits: the item is empty, and the copy of the token kept in the step opens when
// the test cancels its own.
Step gate(CancellationToken g) { return {std::nullopt, std::move(g), {}}; }

// Runs the service on two threads while the test body acts as its client from a third. A case sets
// the options it needs, scripts the model, calls start() and then talks HTTP to the port. Scripts
// may also be set after start(), since they are read when a model call is made.
class CopilotService : public ::testing::Test {
 protected:
  // The threads start in the constructor's body, when every member they touch has been built.
  // work_ keeps run() from returning while there is nothing to do yet.
  CopilotService() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  // The order matters. Closing the server lets its pending work finish, dropping the work guard
  // allows run() to return, and only then can the threads be joined. Joining with the guard still
  // held would wait for good.
  ~CopilotService() override {
    if (server_) server_->close();
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  // The default address serves the cases with a fake model, which ignores it; cases with a
  // scripted provider pass that server's address plus "/v1". The key "sk-test" is the text the
  // provider error cases expect to see redacted.
  void add_model(std::string base_url = "http://127.0.0.1:1/v1") {
    LLMModelConfig m;
    m.provider = "custom";
    m.model = "m";
    m.api_key = "sk-test";
    m.base_url = std::move(base_url);
    ASSERT_TRUE(config_.manager()->add_model(m).ok());
  }

  // The limits and the history are read from the members here, once, so a case has to set them
  // before this call. Without the fake model start_stream stays unset and runs go over HTTP to the
  // configured provider.
  void start(bool with_fake_model = true, std::chrono::milliseconds keepalive = 15s) {
    CopilotServerOptions o;
    o.allowed_origins = {kPagesOrigin, kBrowserOrigin};
    o.config = config_.manager();
    o.keepalive_interval = keepalive;
    o.provider_silence_limit = silence_;
    o.request_limit = request_limit_;
    o.idle_limit = idle_limit_;
    if (with_fake_model) o.start_stream = model_.starter();
    o.history = history_;
    server_ = launch(std::move(o));
    ASSERT_TRUE(server_);
  }

  // Starts the server on the service's context and blocks the test until that is done. The app and
  // the options travel as coroutine parameters, so they live in the coroutine's own frame. A
  // failed start records its error and gives null, which start() turns into a fatal failure.
  std::shared_ptr<CopilotServer> launch(CopilotServerOptions o) {
    auto body = [](std::shared_ptr<app::AppHandle> app,
                   CopilotServerOptions o) -> asio::awaitable<std::shared_ptr<CopilotServer>> {
      auto started = co_await start_copilot_server(std::move(app), std::move(o));
      // gtest evaluates the streamed part only when the expectation fails, so error() is not asked
      // of a result that is ok.
      EXPECT_TRUE(started.ok()) << started.error();
      co_return started.ok() ? *started : nullptr;
    };
    return asio::co_spawn(ctx_, body(app_, std::move(o)), asio::use_future).get();
  }

  // The socket sits on a context of its own that no thread runs, so the client may use blocking
  // calls only.
  tcp::socket connect() {
    tcp::socket s(client_ctx_);
    testing::connect_loopback(s, server_->port());
    return s;
  }

  // Opens a fresh connection for every request and closes it on return, so one request's
  // connection state does not reach the next. A HEAD request has to pass true, or reading the
  // reply would not end.
  Reply exchange(const std::string& raw, bool head = false) {
    auto s = connect();
    asio::write(s, asio::buffer(raw));
    beast::flat_buffer buffer;
    return read_reply(s, buffer, head);
  }
  Reply post_copilot(const std::string& body, std::vector<std::string> extra = {}) {
    return exchange(request_text("POST", "/copilot", body, std::move(extra)));
  }
  // Returns just the body, because its "success" field tells whether a token was in the
  // active-stream slot.
  std::string cancel() { return exchange(request_text("POST", "/copilot/cancel", "")).body; }

  // The messages are pasted in as they are, so the argument must be JSON text. Passing "[]" gives
  // a well-formed request with nothing to answer.
  static std::string run_body(const std::string& messages = R"([{"role":"user","content":"hi"}])") {
    return R"({"method":"agent/run","body":{"messages":)" + messages + "}}";
  }

  // The defaults are long enough that a case meets these two limits only after lowering them.
  std::chrono::milliseconds request_limit_ = 30s;
  std::chrono::milliseconds idle_limit_ = 60s;
  app::testing::RecordedBreadcrumbs crumbs_;
  std::optional<std::chrono::milliseconds> silence_;
  testing::TempConfiguration config_;
  // Declared before app_, which is built from it; members are initialised in the order of their
  // declaration.
  app::SharedState state_ = app::SharedState::create();
  std::shared_ptr<app::RecordingAppHandle> app_ = std::make_shared<app::RecordingAppHandle>(state_);
  FakeModel model_;
  // Set before start() to record the runs.
  std::shared_ptr<history::HistoryWriter> history_;
  // The concurrency hint matches the two threads the constructor starts.
  asio::io_context ctx_{2};
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ctx_);
  std::vector<std::thread> threads_;
  asio::io_context client_ctx_;
  // Declared last and so destroyed first, while the contexts, the model and the configuration it
  // uses still exist.
  std::shared_ptr<CopilotServer> server_;
};

// Once start() has returned, the shared state holds the bound port and exactly one ready event has
// carried the same number. The expected value is read from the server, so no fixed port is needed.
TEST_F(CopilotService, StoresItsPortBeforeAnnouncingIt) {
  start();
  EXPECT_NE(server_->port(), 0);
  EXPECT_EQ(*state_.copilot_port->try_read().value(), std::optional<std::uint16_t>(server_->port()));
  auto ready = app_->events_named(kCopilotServerReadyEvent);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].payload, json::Value(server_->port()));
}

// The table is sent row by row on separate connections. An allowed origin is echoed even on a 404
// or 405, so the page can read the failure; a foreign or opaque origin gets a bare 403 whatever it
// asked for.
TEST_F(CopilotService, RoutesOriginsAndPreflightsAnswerAsTheirTable) {
  start();
  const std::string pages = std::string("Origin: ") + kPagesOrigin;
  struct Case {
    std::string name, method, target, body;
    std::vector<std::string> headers;
    int status;
    std::string allow_origin;  // "<none>" when absent
    std::string body_out;
  };
  const std::vector<Case> cases = {
      {"info GET", "GET", "/copilot/info", "", {}, 200, "<none>", kInfoJson},
      {"info POST with a body", "POST", "/copilot/info", "not json", {pages}, 200, kPagesOrigin, kInfoJson},
      {"info from the browser pages", "GET", "/copilot/info", "", {std::string("Origin: ") + kBrowserOrigin}, 200,
       kBrowserOrigin, kInfoJson},
      {"GET /copilot", "GET", "/copilot", "", {pages}, 405, kPagesOrigin, ""},
      {"GET /copilot/cancel", "GET", "/copilot/cancel", "", {pages}, 405, kPagesOrigin, ""},
      {"GET /", "GET", "/", "", {pages}, 404, kPagesOrigin, ""},
      {"POST elsewhere", "POST", "/copilot/elsewhere", "{}", {pages}, 404, kPagesOrigin, ""},
      {"cancel with nothing running", "POST", "/copilot/cancel", "", {pages}, 200, kPagesOrigin,
       R"({"success":false,"message":"No active stream to cancel"})"},
      {"a web site", "POST", "/copilot", run_body(), {"Origin: https://example.com"}, 403, "<none>", ""},
      {"an opaque origin", "POST", "/copilot", run_body(), {"Origin: null"}, 403, "<none>", ""},
      {"a foreign preflight", "OPTIONS", "/copilot", "", {"Origin: https://example.com",
       "Access-Control-Request-Method: POST"}, 403, "<none>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = exchange(request_text(c.method, c.target, c.body, c.headers));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("access-control-allow-origin"), c.allow_origin);
    EXPECT_EQ(r.body, c.body_out);
    // A refused origin gets no CORS headers at all, not even vary. The other answers carry it,
    // including those to requests that sent no Origin.
    if (c.status == 403) {
      EXPECT_FALSE(r.has("vary"));
    } else {
      EXPECT_EQ(r.header("vary"), kVary);
    }
    if (c.status == 200) {
      EXPECT_EQ(r.header("content-type"), "application/json");
    }
  }
  EXPECT_EQ(model_.call_count(), 0u) << "no foreign request started a run";

  // HEAD must report the length a GET would have without sending the body, hence the flag that
  // tells the parser to expect none.
  Reply head = exchange(request_text("HEAD", "/copilot/info", ""), true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-length"), std::to_string(std::string(kInfoJson).size()));

  // OPTIONS from an allowed origin is answered before routing: "/nowhere" gets the same 200 as
  // "/copilot", and it makes no difference whether the request names a method.
  for (const std::string target : {"/copilot", "/nowhere"}) {
    for (bool with_method : {true, false}) {
      SCOPED_TRACE(target + (with_method ? " with a request method" : " bare"));
      std::vector<std::string> headers{pages};
      if (with_method) {
        headers.push_back("Access-Control-Request-Method: POST");
        headers.push_back("Access-Control-Request-Headers: content-type");
      }
      Reply r = exchange(request_text("OPTIONS", target, "", headers));
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.header("access-control-allow-origin"), kPagesOrigin);
      EXPECT_EQ(r.header("access-control-allow-methods"), "*");
      EXPECT_EQ(r.header("access-control-allow-headers"), "*");
      EXPECT_EQ(r.header("vary"), kVary);
      // A page would act on these headers if they were present, so their absence is part of the
      // contract and not an accident of the wildcard answers.
      for (const char* absent : {"access-control-max-age", "access-control-allow-credentials",
                                 "access-control-expose-headers", "access-control-allow-private-network"}) {
        EXPECT_FALSE(r.has(absent)) << absent;
      }
    }
  }
}

// Such a request still gets status 200 and an event stream, since the chat client reads its errors
// there. The stream holds a single RUN_ERROR without a RUN_STARTED before it, and each failure
// also leaves one report.
TEST_F(CopilotService, RequestsThatCannotStartARunGetOneRunErrorEvent) {
  add_model();
  start();
  struct Case {
    std::string body;
    std::string message_prefix;
    std::string report;
  };
  // A method that is not a string, such as 7, is passed over and the messages are looked at
  // instead. "info" with a body is read as an AG-UI request and fails on its messages, while
  // further down "info" with only params gets the JSON answer. The second row holds a byte that is
  // not valid UTF-8.
  const std::vector<Case> cases = {
      {"", "Invalid JSON: ", "sse: request_parse_error: "},
      {"{\"messages\": \xff}", "Invalid JSON: ", "sse: request_parse_error: "},
      {R"({"method":"agent/stop"})", "Unknown method: agent/stop", "sse: request_parse_error: unknown method agent/stop"},
      {R"({"method":"Info"})", "Unknown method: Info", "sse: request_parse_error: unknown method Info"},
      {R"({"method":"agent/run"})", "agent/run requires body with messages", "sse: request_parse_error: agent/run missing body"},
      {R"({"method":"agent/run","body":null})", "agent/run requires body with messages",
       "sse: request_parse_error: agent/run missing body"},
      {run_body("[]"), "messages array cannot be empty", "sse: request_parse_error: empty messages array"},
      {R"({"method":7,"messages":[]})", "messages array cannot be empty", "sse: request_parse_error: empty messages array"},
      {R"({"method":"info","body":{"messages":5}})", "Invalid AG-UI request: ", "sse: request_parse_error: AG-UI "},
      {R"("just text")", "Invalid request: ", "sse: request_parse_error: legacy "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Taken before the request, so the row can demand exactly one new report even though earlier
    // rows have left theirs.
    const std::size_t reports_before = crumbs_.errors().size();
    Reply r = post_copilot(c.body, {"Content-Type: text/plain"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "text/event-stream");
    EXPECT_EQ(r.header("cache-control"), "no-cache");
    auto data = data_of(r.body);
    ASSERT_EQ(data.size(), 1u) << r.body;
    // The body must be the one message and its blank line with nothing around it; data_of alone
    // would not notice extra comments.
    EXPECT_EQ(r.body, "data: " + data[0] + "\n\n");
    json::Value event = parsed(data[0]);
    // Just the type and the message: these errors carry no code.
    EXPECT_EQ(event.size(), 2u);
    EXPECT_EQ(event.value("type", ""), "RUN_ERROR");
    EXPECT_EQ(event.value("message", "").rfind(c.message_prefix, 0), 0u) << event.dump();
    auto reports = crumbs_.errors();
    ASSERT_EQ(reports.size(), reports_before + 1);
    EXPECT_EQ(reports.back().rfind(c.report, 0), 0u) << reports.back();
  }
  // Both methods go through the same POST route as a chat but answer with plain JSON instead of an
  // event stream.
  Reply info = post_copilot(R"({"method":"info","params":{"x":1}})");
  EXPECT_EQ(info.header("content-type"), "application/json");
  EXPECT_EQ(info.body, kInfoJson);
  Reply connect = post_copilot(R"({"method":"agent/connect","params":{"x":1}})");
  EXPECT_EQ(connect.header("content-type"), "application/json");
  EXPECT_EQ(connect.body, R"({"success":true,"agentId":"default"})");
  EXPECT_EQ(model_.call_count(), 0u);
  EXPECT_EQ(cancel(), R"({"success":false,"message":"No active stream to cancel"})") << "the slot was not touched";
  EXPECT_TRUE(app_->events_named(kSseEventSentEvent).empty()) << "nothing of these answers is mirrored";
}

// The request itself is valid, so this is found after parsing. The error is again the sole event,
// without a RUN_STARTED before it.
TEST_F(CopilotService, WithoutAModelARunCannotStart) {
  start();
  Reply r = post_copilot(run_body());
  EXPECT_EQ(data_of(r.body), std::vector<std::string>{
                                 R"({"type":"RUN_ERROR","message":"No LLM model configured. Please add a model in settings."})"});
}

// A body of exactly the limit must get past the length check and one byte more must not, which
// pins the comparison as "greater than".
TEST_F(CopilotService, TheBodyLimitIsTwoMebibytes) {
  add_model();
  start();
  // Two quotes around limit - 2 letters make exactly the limit. The text is valid JSON but no
  // request object, so the "Invalid request: " error proves that the whole body was read and
  // parsed.
  const std::string exact = "\"" + std::string(kCopilotBodyLimit - 2, 'a') + "\"";
  Reply ok = post_copilot(exact);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(parsed(data_of(ok.body).at(0)).value("message", "").rfind("Invalid request: ", 0), 0u);

  Reply over = post_copilot(exact + " ");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");

  // The same limit for a body sent in chunks, whose length is known only while reading.
  std::string chunked = "POST /copilot HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 1 << 20 is 1048576, which is 100000 in the hexadecimal chunk header. Two pieces fill the 2 MiB
  // exactly and the third goes over, so the refusal has to come while the body is being read.
  const std::string piece(1 << 20, 'b');
  for (int i = 0; i < 3; ++i) chunked += "100000\r\n" + piece + "\r\n";
  chunked += "0\r\n\r\n";
  Reply chunked_over = exchange(chunked);
  EXPECT_EQ(chunked_over.status, 413);
  EXPECT_EQ(chunked_over.body, "Failed to buffer the request body: length limit exceeded");
}

// Both cuts count characters rather than bytes and mark what was dropped with "...".
TEST_F(CopilotService, ContextNamesAndBodyPreviewsAreCut) {
  EXPECT_EQ(context_readable_name(std::string(50, 'x')), std::string(50, 'x'));
  // 10 + 1 + 49 = 60 characters are too many, so the name is cut at the separator inside the first
  // 50 and only the ten x remain. The next case has no separator and is cut hard at 50.
  EXPECT_EQ(context_readable_name(std::string(10, 'x') + " " + std::string(49, 'y')), std::string(10, 'x') + "...");
  EXPECT_EQ(context_readable_name(std::string(51, 'x')), std::string(50, 'x') + "...");
  std::string chinese;
  for (int i = 0; i < 20; ++i) chinese += "字";
  chinese += "、";
  for (int i = 0; i < 40; ++i) chinese += "词";
  std::string cut;
  for (int i = 0; i < 20; ++i) cut += "字";
  // The name has 20 + 1 + 40 = 61 characters, and the mark "、" counts as a separator like the
  // space. The 20 characters kept are 60 bytes long, so a limit counted in bytes would have given
  // a shorter name.
  EXPECT_EQ(context_readable_name(chinese), cut + "...");

  EXPECT_EQ(body_preview(std::string(2000, 'a')), std::string(2000, 'a'));
  EXPECT_EQ(body_preview(std::string(2001, 'a')), std::string(2000, 'a') + "...");
  // 1999 letters and one three-byte character are 2000 characters in 2002 bytes. The character is
  // kept whole and only the "b" is dropped.
  EXPECT_EQ(body_preview(std::string(1999, 'a') + "字" + "b"), std::string(1999, 'a') + "字...");
  // A byte that is not valid UTF-8 becomes the replacement character U+FFFD, so the preview is
  // valid text whatever the client sent.
  EXPECT_EQ(body_preview("a\xff"), "a\xEF\xBF\xBD");
}

// --- whole runs -------------------------------------------------------------------------------

TEST_F(CopilotService, ARunAgainstAScriptedProviderStreamsTheGoldenEventList) {
  // A chat-completions provider: first reasoning, text and one show_blueprint call, then an answer.
  auto chunk = [](const std::string& delta, const std::string& finish = "null") {
    return "data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":" + delta +
           ",\"finish_reason\":" + finish + "}]}\n\n";
  };
  // The tool call arrives in two pieces, as providers send it: the first has the id and the name
  // with empty arguments, the second just the arguments. Their common index 0 is what joins them.
  const std::string first = chunk(R"({"role":"assistant","reasoning_content":"想一想"})") +
                            chunk(R"({"content":"画一个图"})") +
                            chunk(R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"show_blueprint","arguments":""}}]})") +
                            chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"nodes\":[],\"edges\":[]}"}}]})") +
                            chunk("{}", "\"tool_calls\"") + "data: [DONE]\n\n";
  const std::string second = chunk(R"({"content":"好了"})") + chunk("{}", "\"stop\"") + "data: [DONE]\n\n";
  // Guards the counter, because the handler is called by the provider's side and not by the test's
  // thread.
  std::mutex mu;
  int calls = 0;
  testing::LoopbackHttpServer provider([&](const testing::RecordedRequest&) {
    std::lock_guard lk(mu);
    return testing::sse_response(testing::split_lines(calls++ == 0 ? first : second));
  });
  add_model(provider.base_url() + "/v1");
  start(false);

  // The short request form: messages and threadId at the top level, without the method and body
  // envelope that run_body() builds.
  Reply r = post_copilot(R"({"messages":[{"role":"user","content":"画图"}],"threadId":"t-1"})",
                         {std::string("Origin: ") + kPagesOrigin});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/event-stream");
  EXPECT_EQ(r.header("cache-control"), "no-cache");
  EXPECT_EQ(r.header("access-control-allow-origin"), kPagesOrigin);
  const auto data = data_of(r.body);
  // One kind of output is closed before the next opens: the reasoning ends before the text starts,
  // the text before the tool call. The tool's result comes between its arguments and its end. The
  // second model call then opens a text message of its own inside the same run.
  const std::vector<std::string> golden = {
      "RUN_STARTED",          "REASONING_START",     "REASONING_MESSAGE_START", "REASONING_MESSAGE_CONTENT",
      "REASONING_MESSAGE_END", "REASONING_END",      "TEXT_MESSAGE_START",      "TEXT_MESSAGE_CONTENT",
      "TEXT_MESSAGE_END",     "TOOL_CALL_START",     "TOOL_CALL_ARGS",          "TOOL_CALL_RESULT",
      "TOOL_CALL_END",        "TEXT_MESSAGE_START",  "TEXT_MESSAGE_CONTENT",    "TEXT_MESSAGE_END",
      "RUN_FINISHED"};
  ASSERT_EQ(types_of(data), golden) << r.body;
  std::vector<json::Value> e;
  for (const auto& d : data) e.push_back(parsed(d));
  EXPECT_EQ(e[0]["threadId"], "t-1");
  const std::string run_id = e[0]["runId"];
  // 36 is the length of a UUID in text form: 32 hexadecimal digits and four hyphens.
  EXPECT_EQ(run_id.size(), 36u);
  const std::string reasoning_id = e[1]["messageId"];
  // The whole reasoning block shares one message id, which is how a client joins its parts.
  for (int i : {2, 3, 4, 5}) EXPECT_EQ(e[i]["messageId"], reasoning_id);
  EXPECT_EQ(e[3]["delta"], "想一想");
  const std::string m1 = e[6]["messageId"];
  EXPECT_EQ(e[7]["delta"], "画一个图");
  // Comparing the dumps covers the complete object, so a field too many fails as well. The parent
  // is the text message the model wrote just before the call.
  EXPECT_EQ(e[9].dump(), json::Value({{"type", "TOOL_CALL_START"}, {"toolCallId", "call_1"},
                                      {"toolCallName", "show_blueprint"}, {"parentMessageId", m1}})
                             .dump());
  EXPECT_EQ(e[10]["delta"], R"({"nodes":[],"edges":[]})");
  EXPECT_EQ(e[11]["toolCallId"], "call_1");
  EXPECT_EQ(e[11]["content"], R"({"success":true,"data":{"nodes":[],"edges":[]}})");
  EXPECT_EQ(e[12]["toolCallId"], "call_1");
  // The answer after the tool round must be a new message; under the old id a client would append
  // it to the first text.
  EXPECT_NE(e[13]["messageId"], m1);
  EXPECT_EQ(e[16].dump(), json::Value({{"type", "RUN_FINISHED"}, {"threadId", "t-1"}, {"runId", run_id}}).dump());

  // The second call sees the tool call and its result.
  auto requests = provider.requests();
  ASSERT_EQ(requests.size(), 2u);
  json::Value messages = parsed(requests[1].body)["messages"];
  // At least the user's message, the assistant's call and the tool's result. The last two are
  // addressed from the end, so whatever stands before them does not matter.
  ASSERT_GE(messages.size(), 3u);
  const json::Value& assistant = messages[messages.size() - 2];
  const json::Value& tool = messages[messages.size() - 1];
  EXPECT_EQ(assistant["role"], "assistant");
  EXPECT_EQ(assistant["tool_calls"][0]["id"], "call_1");
  EXPECT_EQ(assistant["tool_calls"][0]["function"]["name"], "show_blueprint");
  EXPECT_EQ(assistant["tool_calls"][0]["function"]["arguments"], R"({"nodes":[],"edges":[]})");
  EXPECT_EQ(tool["role"], "tool");
  EXPECT_EQ(tool["tool_call_id"], "call_1");
  EXPECT_EQ(tool["content"], R"({"success":true,"data":{"nodes":[],"edges":[]}})");

  // Every event is mirrored to the pages with the stream's own text.
  std::vector<std::string> mirrored;
  // The mirror may still be catching up when the HTTP response is complete, so this polls for up
  // to 200 × 5 ms = 1 s.
  for (int i = 0; i < 200 && app_->events_named(kSseEventSentEvent).size() < data.size(); ++i) std::this_thread::sleep_for(5ms);
  for (const auto& ev : app_->events_named(kSseEventSentEvent)) mirrored.push_back(ev.payload.dump());
  std::vector<std::string> expected = data;
  // Both lists are sorted because the comparison is about the texts and how often each occurs, not
  // about the order in which the mirrored events were recorded.
  std::sort(mirrored.begin(), mirrored.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(mirrored, expected);
  EXPECT_EQ(cancel(), R"({"success":false,"message":"No active stream to cancel"})") << "the run emptied the slot";
}

// Each model call's usage is one CUSTOM "usage" event, after that call's output and before the
// run's end: a tool round and an answer give two.
TEST_F(CopilotService, EachModelCallsUsageIsACustomEventBeforeTheEnd) {
  auto chunk = [](const std::string& delta, const std::string& finish = "null") {
    return "data: {\"choices\":[{\"index\":0,\"delta\":" + delta + ",\"finish_reason\":" + finish + "}]}\n\n";
  };
  // The usage comes in a chunk of its own with an empty choices list, after the finish reason.
  // Reading must therefore go on past "tool_calls" until the [DONE] line.
  const std::string first =
      chunk(R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"show_blueprint","arguments":"{\"nodes\":[],\"edges\":[]}"}}]})") +
      chunk("{}", "\"tool_calls\"") +
      R"(data: {"choices":[],"usage":{"prompt_tokens":900,"completion_tokens":40,"prompt_tokens_details":{"cached_tokens":512}}})" "\n\n"
      "data: [DONE]\n\n";
  const std::string second =
      chunk(R"({"content":"好了"})") + chunk("{}", "\"stop\"") +
      R"(data: {"choices":[],"usage":{"prompt_tokens":980,"completion_tokens":7,"completion_tokens_details":{"reasoning_tokens":3}}})" "\n\n"
      "data: [DONE]\n\n";
  std::mutex mu;
  int calls = 0;
  testing::LoopbackHttpServer provider([&](const testing::RecordedRequest&) {
    std::lock_guard lk(mu);
    return testing::sse_response(testing::split_lines(calls++ == 0 ? first : second));
  });
  add_model(provider.base_url() + "/v1");
  start(false);
  const auto data = data_of(post_copilot(R"({"messages":[{"role":"user","content":"画图"}]})").body);
  // The first CUSTOM stands after the tool round and before the answer's text, the second between
  // the answer and RUN_FINISHED, so each can be assigned to its model call.
  EXPECT_EQ(types_of(data),
            (std::vector<std::string>{"RUN_STARTED", "TOOL_CALL_START", "TOOL_CALL_ARGS", "TOOL_CALL_RESULT",
                                      "TOOL_CALL_END", "CUSTOM", "TEXT_MESSAGE_START", "TEXT_MESSAGE_CONTENT",
                                      "TEXT_MESSAGE_END", "CUSTOM", "RUN_FINISHED"}));
  std::vector<std::string> usage;
  for (const auto& d : data) {
    if (parsed(d)["type"] == "CUSTOM") usage.push_back(d);
  }
  // A count the provider left out is absent from the event and not sent as 0: the first call
  // reports cached tokens but no reasoning tokens, the second the other way round.
  EXPECT_EQ(usage, (std::vector<std::string>{
                       R"({"type":"CUSTOM","name":"usage","value":{"inputTokens":900,"outputTokens":40,"cachedTokens":512}})",
                       R"({"type":"CUSTOM","name":"usage","value":{"inputTokens":980,"outputTokens":7,"reasoningTokens":3}})"}));
  // Both calls asked for the usage.
  for (const auto& r : provider.requests()) {
    EXPECT_EQ(parsed(r.body)["stream_options"].dump(), R"({"include_usage":true})");
  }
}

// forwardedProps.modelId picks the run's model among the configured ones; an unknown id, or
// none, runs the default one, which stays the default.
TEST_F(CopilotService, ARunUsesTheModelTheConversationPicked) {
  // The inner function captures the text by value, because it is called long after answering() has
  // returned.
  auto answering = [](const std::string& text) {
    return [text](const testing::RecordedRequest&) {
      return testing::sse_response(testing::split_lines(
          "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + text + "\"}}]}\n\ndata: [DONE]\n\n"));
    };
  };
  testing::LoopbackHttpServer first(answering("from the default"));
  testing::LoopbackHttpServer second(answering("from the pick"));
  // The first model added becomes the default one; the expectations for the runs without a valid
  // pick depend on this order.
  add_model(first.base_url() + "/v1");
  add_model(second.base_url() + "/v1");
  const auto models = config_.manager()->get_models();
  ASSERT_EQ(models.size(), 2u);
  start(false);
  // Runs one chat with the given forwardedProps and joins the text it streams, so the answer tells
  // which provider was called.
  auto text_of_run = [&](const std::string& props) {
    std::string text;
    for (const auto& d : data_of(post_copilot(R"({"messages":[{"role":"user","content":"hi"}],"forwardedProps":)" + props + "}").body)) {
      if (parsed(d)["type"] == "TEXT_MESSAGE_CONTENT") text += parsed(d)["delta"].get<std::string>();
    }
    return text;
  };
  EXPECT_EQ(text_of_run("{}"), "from the default");
  EXPECT_EQ(text_of_run(R"({"modelId":")" + models[1].id + R"("})"), "from the pick");
  // An id that is unknown, or a number where a string belongs, does not fail the run; it falls
  // back to the default model.
  EXPECT_EQ(text_of_run(R"({"modelId":"gone"})"), "from the default");
  EXPECT_EQ(text_of_run(R"({"modelId":5})"), "from the default");
  // Picking a model applies to that run and must not be written back to the configuration.
  EXPECT_EQ(config_.manager()->get_default_model()->id, models[0].id);
}

// A model whose check found no tool calls is offered no tools, whatever the chat mode says.
TEST_F(CopilotService, AModelWithoutToolCallsOnlyChats) {
  testing::LoopbackHttpServer provider([](const testing::RecordedRequest&) {
    return testing::sse_response(testing::split_lines("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"hi\"}}]}\n\ndata: [DONE]\n\n"));
  });
  add_model(provider.base_url() + "/v1");
  start(false);
  // The same body, with its one tool, is sent before and after the check is recorded, so the
  // difference between the two provider requests comes from that record alone.
  const std::string body = R"({"messages":[{"role":"user","content":"hi"}],"tools":[{"name":"show_blueprint","description":"d","parameters":{"type":"object"}}]})";
  EXPECT_EQ(types_of(data_of(post_copilot(body).body)).back(), "RUN_FINISHED");
  auto model = config_.manager()->get_models().at(0);
  // The final false records that the check found no tool calls. The server is not restarted, so
  // the second run has to read the model's entry afresh.
  ASSERT_TRUE(config_.manager()->record_validation(model.id, true, "now", false).ok());
  EXPECT_EQ(types_of(data_of(post_copilot(body).body)).back(), "RUN_FINISHED");
  const auto requests = provider.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(parsed(requests[0].body).contains("tools"));
  // The key must be missing altogether; an empty list would not pass either.
  EXPECT_FALSE(parsed(requests[1].body).contains("tools")) << requests[1].body;
}

// The limit counts model calls. Zero ends the run after RUN_STARTED before the model is asked; one
// allows a single call together with its tool round.
TEST_F(CopilotService, IterationLimitsZeroAndOne) {
  add_model();
  config_.put_settings(R"({"agent":{"maxAgenticIterations":0}})");
  start();
  auto zero = data_of(post_copilot(run_body()).body);
  ASSERT_EQ(types_of(zero), (std::vector<std::string>{"RUN_STARTED", "RUN_ERROR"}));
  EXPECT_EQ(parsed(zero[1])["message"], "Agentic loop exceeded maximum iterations (0)");
  EXPECT_EQ(model_.call_count(), 0u);

  // Changed while the server is running: the next run reads the setting when it starts.
  config_.put_settings(R"({"agent":{"maxAgenticIterations":1}})");
  // Two scripts are offered so that a limit off by one would show as a second model call and a
  // second tool round.
  model_.calls = {{tool_call("c1", "show_blueprint", R"({"nodes":[],"edges":[]})")},
                  {tool_call("c2", "show_blueprint", R"({"nodes":[],"edges":[]})")}};
  auto one = data_of(post_copilot(run_body()).body);
  // The call made in the last permitted round is still carried out and closed. The error comes
  // instead of the next model call.
  EXPECT_EQ(types_of(one), (std::vector<std::string>{"RUN_STARTED", "TOOL_CALL_START", "TOOL_CALL_ARGS",
                                                     "TOOL_CALL_RESULT", "TOOL_CALL_END", "RUN_ERROR"}));
  EXPECT_EQ(parsed(one.back())["message"], "Agentic loop exceeded maximum iterations (1)");
  EXPECT_EQ(model_.call_count(), 1u);
  auto reports = crumbs_.errors();
  EXPECT_NE(std::find(reports.begin(), reports.end(), "sse: stream_error: exceeded max iterations (1)"), reports.end());
}

TEST_F(CopilotService, StreamsStayWellFormedForAnAgUiClient) {
  add_model();
  start();
  // A start for one tool and a complete call of another; reasoning content before any reasoning
  // start and a reasoning left open at the end of the stream; then a text answer.
  model_.calls = {{reasoning("a"), tool_start("s1", "first_tool"), tool_call("c2", "show_blueprint", "[1]"),
                   tool_call("c3", "show_blueprint", "{}"), reasoning_start(), reasoning("b")},
                  {text("done")}};
  auto data = data_of(post_copilot(run_body()).body);
  // Orphan reasoning "a" opens a block by itself. The start of s1 is announced, then c2 runs from
  // start to end. c3 leaves no event, since this round carries out only its first complete call.
  // The later reasoning start finds the block still open, so "b" simply continues it. When the
  // stream ends, the block is closed first and then s1.
  EXPECT_EQ(types_of(data),
            (std::vector<std::string>{"RUN_STARTED", "REASONING_START", "REASONING_MESSAGE_START",
                                      "REASONING_MESSAGE_CONTENT", "TOOL_CALL_START", "TOOL_CALL_START",
                                      "TOOL_CALL_ARGS", "TOOL_CALL_RESULT", "TOOL_CALL_END",
                                      "REASONING_MESSAGE_CONTENT", "REASONING_MESSAGE_END", "REASONING_END",
                                      "TOOL_CALL_END", "TEXT_MESSAGE_START", "TEXT_MESSAGE_CONTENT",
                                      "TEXT_MESSAGE_END", "RUN_FINISHED"}));
  const std::string opened = parsed(data[1])["messageId"];
  EXPECT_EQ(opened.size(), 36u) << "the reasoning opened for orphan content has an id of its own";
  EXPECT_EQ(parsed(data[3])["messageId"], opened);
  EXPECT_EQ(parsed(data[4])["toolCallId"], "s1");
  EXPECT_EQ(parsed(data[5])["toolCallId"], "c2");
  EXPECT_EQ(parsed(data[6])["delta"], "[1]");
  EXPECT_EQ(parsed(data[7])["content"], R"({"success":false,"error":"Missing required parameter: nodes"})")
      << "an argument array reaches the action as no arguments";
  EXPECT_EQ(parsed(data[12])["toolCallId"], "s1") << "the start that was never carried out is ended";
  // The second call's history holds only the call that was carried out.
  ASSERT_EQ(model_.histories.size(), 2u);
  const auto& h = model_.histories[1];
  // The user's message, the assistant's message with the call, and the tool's result. s1 and c3
  // must not appear, because a call in the history without a result would leave the conversation
  // unbalanced.
  ASSERT_EQ(h.size(), 3u);
  ASSERT_TRUE(h[1].tool_calls && h[1].tool_calls->size() == 1);
  EXPECT_EQ((*h[1].tool_calls)[0].id, "c2");
  EXPECT_EQ(h[2].tool_call_id, std::optional<std::string>("c2"));
}

// A run through the service is in the history as it streamed; the conversation read back and
// sent again with a new message reaches the model whole, and only the new message is added.
TEST_F(CopilotService, RunsAreRecordedAsTheyStreamAndTheStoredConversationResumes) {
  testing::TempEnvironment folder{"drovelith-copilot-history"};
  // Has to be set before start(), which copies the pointer into the options. The test keeps its
  // own reference to read the database back.
  history_ = std::make_shared<history::HistoryWriter>(
      history::HistoryWriter::Options{folder.root() / "conversations.db", {}, {}});
  add_model();
  start();
  // 120 input and 30 output tokens; the two optional counts are left out.
  const Step usage{LlmStreamItem(LlmChunk(chunk::Usage{120, 30, std::nullopt, std::nullopt})), {}, {}};
  // The first two scripts belong to the first request, a tool round and its answer. The third
  // waits for the resumed conversation and has no usage.
  model_.calls = {{reasoning_start(), reasoning("先想"), text("画好了"), tool_call("c1", "show_blueprint", "{}"), usage},
                  {text("完成"), usage},
                  {text("再见")}};
  const std::string first = R"({"method":"agent/run","body":{"threadId":"t-rec","messages":[)"
                            R"({"id":"u-1","role":"user","content":"画一个蓝图"}]}})";
  const auto data = data_of(post_copilot(first).body);
  ASSERT_EQ(types_of(data).back(), "RUN_FINISHED");
  // Writes are queued, so the flush has to come first or the newest messages could be missing. The
  // read then runs through the writer as well, and the test blocks on its result.
  auto load = [&] {
    history_->flush();
    return asio::co_spawn(ctx_, history_->call([](history::ConversationStore* store) {
                            return store->load("t-rec").value();
                          }),
                          asio::use_future)
        .get();
  };
  auto conv = load();
  ASSERT_TRUE(conv);
  EXPECT_EQ(conv->summary.title, "画一个蓝图");
  EXPECT_EQ(conv->summary.model, "m");
  std::vector<std::string> roles;
  for (const auto& m : conv->messages) roles.emplace_back(history::role_name(m.role));
  // The tool call is stored within the assistant's message that made it, and its result as a
  // "tool" message. Reasoning is a message in its own right.
  EXPECT_EQ(roles, (std::vector<std::string>{"user", "reasoning", "assistant", "tool", "assistant"}));
  EXPECT_EQ(conv->messages[1].content, "先想");
  EXPECT_EQ(conv->messages[2].content, "画好了");
  ASSERT_EQ(conv->messages[2].tool_calls.size(), 1u);
  EXPECT_EQ(conv->messages[2].tool_calls[0].name, "show_blueprint");
  EXPECT_EQ(conv->messages[2].tool_calls[0].status, "complete");
  EXPECT_EQ(conv->messages[4].content, "完成");
  ASSERT_TRUE(conv->summary.usage) << "both calls' usage";
  // The usage adds up over the model calls of a run: 2 × 120 = 240 and, below, 2 × 30 = 60.
  EXPECT_EQ(conv->summary.usage->input_tokens, 240);
  EXPECT_EQ(conv->summary.usage->output_tokens, 60);
  // Every id is the one the page saw in the stream.
  std::set<std::string> streamed;
  for (const auto& d : data) {
    const auto e = parsed(d);
    if (e.contains("messageId")) streamed.insert(e["messageId"].get<std::string>());
  }
  // Starts at 1 because the user's message keeps the id the page sent, which does not occur in the
  // stream.
  for (std::size_t i = 1; i < conv->messages.size(); ++i) EXPECT_EQ(streamed.count(conv->messages[i].id), 1u) << i;

  // The page reopens the conversation and continues it.
  auto messages = history::agui_messages(*conv);
  messages.push_back(parsed(R"({"id":"u-2","role":"user","content":"谢谢"})"));
  const auto second = data_of(post_copilot(R"({"method":"agent/run","body":{"threadId":"t-rec","messages":)" +
                                           messages.dump() + "}}")
                                  .body);
  ASSERT_EQ(types_of(second).back(), "RUN_FINISHED");
  ASSERT_EQ(model_.histories.size(), 3u);
  const auto& sent = model_.histories[2];
  std::vector<std::string> contents;
  for (const auto& m : sent) contents.push_back(m.content);
  // The stored messages come back in their order, reasoning and tool result included, followed by
  // the new one. The tool's content is taken from the database because this case is not about its
  // wording.
  EXPECT_EQ(contents, (std::vector<std::string>{"画一个蓝图", "先想", "画好了", conv->messages[3].content, "完成", "谢谢"}));
  auto again = load();
  // Five stored messages plus the new question and its answer make seven. Had the messages sent
  // again been stored again, there would be twelve.
  ASSERT_EQ(again->messages.size(), 7u);
  EXPECT_EQ(again->messages[5].id, "u-2");
  EXPECT_EQ(again->messages[6].content, "再见");
  EXPECT_EQ(again->summary.title, "画一个蓝图");
}

// Reasoning alone does not count as an answer: the stream ends normally, yet the run must report
// an error so that the user is not left with nothing.
TEST_F(CopilotService, OnlyReasoningEndsWithTheEmptyResponseError) {
  add_model();
  start();
  model_.calls = {{reasoning_start(), reasoning("x")}};
  auto data = data_of(post_copilot(run_body()).body);
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(parsed(data.back())["message"], std::string(kEmptyResponseMessage));
  EXPECT_EQ(std::string(kEmptyResponseMessage).size(), 191u);
}

// The active-stream slot holds one token, that of the newest run. A run that ends may clear the
// slot only if its own token is still in it; otherwise the older run's end would make the newer
// one impossible to stop.
TEST_F(CopilotService, CancelStopsTheLatestRunAndAnEndingRunLeavesANewerToken) {
  add_model();
  start();
  CancellationToken gate_a, gate_b;
  // Each script sends one text and then blocks at its gate, so both runs are in mid-stream
  // together. gate_b is not opened: the steps behind it are there to show that they do not reach
  // the client.
  model_.calls = {{text("a1"), gate(gate_a), text("a2")}, {text("b1"), gate(gate_b), reasoning_start(), text("b2")}};
  // Each request blocks until its stream is over, so it needs a thread of its own while the test
  // goes on.
  auto a = std::async(std::launch::async, [&] { return post_copilot(run_body()); });
  while (model_.call_count() < 1) std::this_thread::sleep_for(2ms);
  auto b = std::async(std::launch::async, [&] { return post_copilot(run_body()); });
  while (model_.call_count() < 2) std::this_thread::sleep_for(2ms);
  std::this_thread::sleep_for(50ms);  // both chat starts have stored their tokens

  gate_a.cancel();  // the older run ends while the newer one streams
  auto a_data = data_of(a.get().body);
  EXPECT_EQ(types_of(a_data).back(), "RUN_FINISHED");
  EXPECT_EQ(cancel(), R"({"success":true,"message":"Cancellation triggered"})") << "the newer run is still reachable";
  // The stop ends the run at once, while its model stream still waits.
  auto b_data = data_of(b.get().body);
  // The open text message is closed before the error, so a client is not left with an unfinished
  // message. Nothing from behind the gate appears.
  EXPECT_EQ(types_of(b_data), (std::vector<std::string>{"RUN_STARTED", "TEXT_MESSAGE_START", "TEXT_MESSAGE_CONTENT",
                                                       "TEXT_MESSAGE_END", "RUN_ERROR"}));
  EXPECT_EQ(parsed(b_data.back())["message"], "Generation cancelled by user");
  EXPECT_EQ(cancel(), R"({"success":false,"message":"No active stream to cancel"})");
}

// The model's stream is not what blocks here: the stop has to reach into a running action. The
// second half shows that nothing of the abandoned run holds up a later one.
TEST_F(CopilotService, StopDuringAToolAbandonsItsWaitAndTheNextRunWorks) {
  add_model();
  start();
  // Not cancelled anywhere in this case, so an action that waits for it can end only by being
  // abandoned.
  CancellationToken never;
  model_.calls = {{tool_call("c1", "slow", "{}")}, {text("after")}};
  CopilotServerOptions o;
  // The server from start() has no recording action, so it is closed and replaced by one whose
  // action the case controls.
  server_->close();
  o.allowed_origins = {kPagesOrigin};
  o.config = config_.manager();
  o.start_stream = model_.starter();
  std::atomic<int> tools{0};
  o.run_action = [&](std::shared_ptr<app::AppHandle>, std::string, ActionArgs) -> asio::awaitable<ActionOutcome> {
    // Only the first tool call waits; later ones return at once, which lets the closing run
    // finish. The counter is raised before the wait, so the test can see that the action was
    // entered.
    if (tools++ == 0) co_await never.async_wait();  // a tool that would wait for good
    co_return ActionOutcome(ActionResult::ok(json::Value(1)));
  };
  server_ = launch(std::move(o));
  auto run = std::async(std::launch::async, [&] { return post_copilot(run_body()); });
  while (tools.load() < 1) std::this_thread::sleep_for(2ms);
  // The counter goes up just before the action suspends; the pause gives it time to reach the
  // wait.
  std::this_thread::sleep_for(30ms);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(cancel(), R"({"success":true,"message":"Cancellation triggered"})");
  auto data = data_of(run.get().body);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 200ms);
  // There is an end but no TOOL_CALL_RESULT: the call is closed for the client although it
  // produced nothing.
  EXPECT_EQ(types_of(data), (std::vector<std::string>{"RUN_STARTED", "TOOL_CALL_START", "TOOL_CALL_ARGS",
                                                     "TOOL_CALL_END", "RUN_ERROR"}));
  EXPECT_EQ(data.back(), R"({"type":"RUN_ERROR","message":"Generation cancelled by user","code":"cancelled"})");
  // The stop must also remove the waiter from the token and not merely stop listening for its
  // result.
  EXPECT_EQ(never.waiter_count(), 0u) << "the tool's wait was abandoned";
  EXPECT_EQ(model_.call_count(), 1u);

  {
    std::lock_guard lk(model_.mu);
    model_.calls = {{tool_call("c2", "quick", "{}")}, {text("done")}};
    // Scripts are picked by call number, so a new list has to start from 0. The lock is needed
    // because the server is still running.
    model_.next = 0;
  }
  EXPECT_EQ(types_of(data_of(post_copilot(run_body()).body)).back(), "RUN_FINISHED");
}

TEST_F(CopilotService, SilencesGetPingComments) {
  add_model();
  // A ping is due after 40 ms without an event and the script pauses for 250 ms, so several fit in
  // between even on a slow machine.
  start(true, 40ms);
  model_.calls = {{text("a"), Step{LlmStreamItem(LlmChunk(chunk::Text{"b"})), {}, 250ms}}};
  Reply r = post_copilot(run_body());
  // The blank lines on both sides show that the ping is a message of its own, between events and
  // not inside one.
  EXPECT_NE(r.body.find("\n\n: ping\n\n"), std::string::npos) << r.body;
  EXPECT_EQ(types_of(data_of(r.body)).back(), "RUN_FINISHED");
}

// Without a client there is nobody to send a final event to, so the run is dropped where it
// stands. It must take its provider connection with it, or the provider would go on generating for
// no one.
TEST_F(CopilotService, AClientGoingAwayAbandonsTheRunAndItsProviderCall) {
  auto chunk = R"(data: {"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"hi"},"finish_reason":null}]})"
               "\n\n";
  testing::LoopbackHttpServer provider([&](const testing::RecordedRequest&) {
    // Sends one piece and then leaves the body open, so the run stays in the middle of its stream
    // until something ends it.
    return testing::sse_response({testing::BodyPiece{chunk, 0ms}}, testing::BodyEnd::Stall);
  });
  add_model(provider.base_url() + "/v1");
  start(false);
  {
    auto s = connect();
    asio::write(s, asio::buffer(request_text("POST", "/copilot", run_body())));
    std::string seen;
    char buf[4096];
    // Closing earlier could hit the run before it has called the provider. Once the text has
    // arrived, the provider's stream is known to be open.
    while (seen.find("TEXT_MESSAGE_CONTENT") == std::string::npos) {
      boost::system::error_code ec;
      std::size_t n = s.read_some(asio::buffer(buf), ec);
      ASSERT_FALSE(ec) << ec.message();
      seen.append(buf, n);
    }
  }  // the client closes its connection mid-run
  EXPECT_TRUE(provider.wait_for_peer_closed(1, 10s)) << "the provider call was dropped";
  std::this_thread::sleep_for(50ms);
  // The dropped run does not get to the step that clears its token, so a cancel still finds one
  // and reports success.
  EXPECT_EQ(cancel(), R"({"success":true,"message":"Cancellation triggered"})")
      << "an abandoned run leaves the slot as it was";
  // Neither ending may reach the pages: the run did not finish, and it did not fail either.
  for (const auto& ev : app_->events_named(kSseEventSentEvent)) {
    EXPECT_NE(ev.payload.value("type", ""), "RUN_FINISHED");
    EXPECT_NE(ev.payload.value("type", ""), "RUN_ERROR");
  }
}

// --- connections ------------------------------------------------------------------------------

// Everything the server sends until it closes the connection (or `limit` passes).
std::string read_to_end(tcp::socket& s, std::chrono::milliseconds limit = 5s) {
  std::string seen;
  const auto until = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    // Polls in steps of 50 ms, because a plain blocking read could outlast the limit on a
    // connection that stays silent.
    if (!testing::readable_within(s.native_handle(), 50ms)) continue;
    boost::system::error_code ec;
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    // An orderly close and a reset both end the reading; what arrived before is returned either
    // way.
    if (ec) break;
    seen.append(buf, n);
  }
  return seen;
}

// Two limits are at work: idle_limit_ for a connection on which no request has begun, and
// request_limit_ for the time from a request's start to its end. The second counts the whole
// request, so a client cannot stretch it by sending a byte now and then.
TEST_F(CopilotService, SlowAndSilentConnectionsAreClosedAtTheirLimits) {
  request_limit_ = 300ms;
  idle_limit_ = 200ms;
  add_model();
  start();
  const std::string info = request_text("GET", "/copilot/info", "");
  const std::string chat = request_text("POST", "/copilot", run_body());
  struct Case {
    std::string name;
    std::string before;     // sent at once
    std::string dribbled;   // then one byte per 40 ms
    bool answered;          // an answer comes before the close
    std::chrono::milliseconds quiet{0};  // how long the client waits before its first byte
  };
  // The info request is 47 bytes long, so at 40 ms a byte it would take nearly 1.9 s, far beyond
  // its 300 ms, though no single gap comes near a limit. The last row waits 80 ms before it
  // starts, which is within the idle limit, and so is answered.
  const std::vector<Case> cases = {
      {"silent", "", "", false},
      {"headers at a byte a tick", "", info, false},
      {"body at a byte a tick", chat.substr(0, chat.find("\r\n\r\n") + 4), run_body(), false},
      {"idle after an answer", info, "", true},
      {"quiet for a while before its request", info, "", true, 80ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = connect();
    const auto began = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(c.quiet);
    if (!c.before.empty()) asio::write(s, asio::buffer(c.before));
    boost::system::error_code ec;
    std::string seen;
    for (char byte : c.dribbled) {
      // The error code form is used because the server may close the connection between two bytes;
      // the throwing form would end the test there.
      asio::write(s, asio::buffer(&byte, 1), ec);
      if (ec) break;
      std::this_thread::sleep_for(40ms);
      // While the request is incomplete, a readable socket means that the server has closed or
      // answered, so sending more is pointless.
      if (testing::readable_within(s.native_handle(), 0ms)) break;  // closed (or answered)
    }
    seen += read_to_end(s);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_LT(took, 2s) << "closed at its limit";
    // Shows that the connection is not dropped early. The lowest limit is 200 ms; 10 ms are
    // allowed for the clocks.
    EXPECT_GE(took, 190ms);
    EXPECT_EQ(seen.rfind("HTTP/1.1 200", 0) == 0, c.answered) << seen;
  }
}

// The limits apply while a request is awaited or read, not while its answer is streamed. The
// script pauses 700 ms, more than both limits together, and the run must still finish.
TEST_F(CopilotService, ARequestWithinItsLimitAndAStreamLongerThanBothAreServed) {
  request_limit_ = 300ms;
  idle_limit_ = 200ms;
  add_model();
  start();
  model_.calls = {{text("a"), Step{LlmStreamItem(LlmChunk(chunk::Text{"b"})), {}, 700ms}}};
  auto s = connect();
  const std::string chat = request_text("POST", "/copilot", run_body());
  // Two pieces 150 ms apart: within the request's limit.
  asio::write(s, asio::buffer(chat.substr(0, 20)));
  std::this_thread::sleep_for(150ms);
  asio::write(s, asio::buffer(chat.substr(20)));
  beast::flat_buffer buffer;
  Reply r = read_reply(s, buffer);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(types_of(data_of(r.body)).back(), "RUN_FINISHED");
}

// HTTP/1.0 knows no chunked transfer, so the body is the bare event stream and its end is marked
// by closing the connection. The test therefore reads raw bytes instead of using the parser.
TEST_F(CopilotService, AnHttp10ChatIsAnsweredUnframedAndClosed) {
  add_model();
  start();
  model_.calls = {{text("hello")}};
  auto s = connect();
  std::string raw = request_text("POST", "/copilot", run_body());
  raw.replace(raw.find("HTTP/1.1"), 8, "HTTP/1.0");
  asio::write(s, asio::buffer(raw));
  const std::string seen = read_to_end(s);
  const auto head_end = seen.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << seen;
  const std::string head = seen.substr(0, head_end);
  EXPECT_EQ(head.rfind("HTTP/1.0 200", 0), 0u) << head;
  // Leaves out the first letter so that both "Chunked" and "chunked" are found.
  EXPECT_EQ(head.find("hunked"), std::string::npos) << head;
  const std::string body = seen.substr(head_end + 4);
  EXPECT_EQ(body.rfind("data: ", 0), 0u) << "no chunk sizes in the body";
  auto types = types_of(data_of(body));
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.back(), "RUN_FINISHED");
}

// With keep-alive a client may send its next request early. The server must neither take those
// bytes for a client that is leaving nor answer them before the stream is complete.
TEST_F(CopilotService, ANextRequestSentDuringAStreamWaitsForIt) {
  add_model();
  start();
  model_.calls = {{text("a"), Step{LlmStreamItem(LlmChunk(chunk::Text{"b"})), {}, 200ms}}};
  auto s = connect();
  asio::write(s, asio::buffer(request_text("POST", "/copilot", run_body())));
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  // Reading just the header returns while the body is still being streamed, so the second request
  // is sure to arrive during the run.
  http::read_header(s, buffer, parser);
  // The client is readable-side busy with a pipelined request while the run streams.
  asio::write(s, asio::buffer(request_text("GET", "/copilot/info", "")));
  http::read(s, buffer, parser);
  EXPECT_EQ(types_of(data_of(parser.get().body())).back(), "RUN_FINISHED");
  // Uses the buffer of the first response, since that read may already have taken in the start of
  // this one.
  Reply info = read_reply(s, buffer);
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.body, kInfoJson);
}

TEST_F(CopilotService, LargeEventsToAClientThatReadsLateArriveWholeAndInOrder) {
  add_model();
  start();
  std::vector<Step> steps;
  // 24 texts of 150000 bytes are 3.6 MB. Each has its own letter from 'a' to 'x', so a swapped,
  // lost or shortened piece is noticed.
  for (int i = 0; i < 24; ++i) steps.push_back(text(std::string(150000, static_cast<char>('a' + i))));
  model_.calls = {steps};
  auto s = connect();
  asio::write(s, asio::buffer(request_text("POST", "/copilot", run_body())));
  std::this_thread::sleep_for(300ms);  // the socket's buffers fill up, writes are cut short
  beast::flat_buffer buffer;
  Reply r = read_reply(s, buffer);
  auto data = data_of(r.body);
  // The 24 texts are framed by four events: RUN_STARTED and TEXT_MESSAGE_START before them,
  // TEXT_MESSAGE_END and RUN_FINISHED after. The first text is therefore at index 2.
  ASSERT_EQ(data.size(), 24u + 4u);
  for (int i = 0; i < 24; ++i) {
    EXPECT_EQ(parsed(data[2 + i]).value("delta", ""), std::string(150000, static_cast<char>('a' + i))) << i;
  }
  EXPECT_EQ(types_of(data).back(), "RUN_FINISHED");
}

#ifndef _WIN32  // another user's client needs setuid and a shell; wine runs every process as one user
// The status curl got for a chat request, run after `prefix` (0: no answer at all).
int chat_status(std::uint16_t port, const std::string& prefix) {
  // The -m 2 bounds the whole exchange to two seconds, so a connection that is left hanging also
  // ends as 0.
  return testing::curl_status(prefix, "-m 2 -X POST --data-binary "
                                      "'{\"messages\":[{\"role\":\"user\",\"content\":\"hi\"}]}' "
                                      "http://127.0.0.1:" + std::to_string(port) + "/copilot");
}

TEST_F(CopilotService, RefusesConnectionsFromAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user (nobody)";
  if (std::system("command -v setpriv >/dev/null && command -v curl >/dev/null") != 0) {
    GTEST_SKIP() << "needs setpriv and curl to run a client as another user";
  }
  add_model();
  start();
  model_.calls = {{text("hi")}};
  const std::string nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  // Status 0 is the expected outcome for the other user, but a curl that cannot start would look
  // the same. This check rules that out first.
  ASSERT_EQ(std::system((nobody + "curl --version >/dev/null").c_str()), 0) << "curl does not run as nobody";
  EXPECT_EQ(chat_status(server_->port(), nobody), 0);
  EXPECT_EQ(model_.call_count(), 0u) << "nothing of another user's request was read";
  // The same command without the prefix must succeed, which shows that the refusal was due to the
  // user and not to the port or the request.
  EXPECT_EQ(chat_status(server_->port(), ""), 200);
  EXPECT_EQ(model_.call_count(), 1u);
}
#endif

// --- runs that always end ---------------------------------------------------------------------

std::string content_chunk(const std::string& text) {
  // The text goes into the JSON without escaping, so it must not contain quotes or backslashes.
  return R"(data: {"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":")" + text +
         R"("},"finish_reason":null}]})" "\n\n";
}

testing::ScriptedResponse text_answer(const std::string& text) {
  return testing::sse_response({{content_chunk(text), 0ms}, {"data: [DONE]\n\n", 0ms}});
}

// Stop wherever the provider keeps the run waiting: the transfer is stopped, what is open is
// closed, and the run ends within 200 ms; the next run works.
TEST_F(CopilotService, StopEndsTheRunWithin200MsWhereverTheProviderKeepsItWaiting) {
  // 400 pieces at 10 ms each last 4 s, far longer than the test waits before it stops the run.
  std::vector<testing::BodyPiece> long_text;
  for (int i = 0; i < 400; ++i) long_text.push_back({content_chunk("词"), 10ms});
  struct Case {
    const char* name;
    testing::ScriptedResponse script;
    std::vector<std::string> types;
  };
  // The last row leaves its types empty because the number of text events received before the stop
  // depends on timing; for it only the ending is checked.
  const std::vector<Case> cases = {
      {"silent after the headers", testing::sse_response({}, testing::BodyEnd::Stall), {"RUN_STARTED", "RUN_ERROR"}},
      {"silent after some text", testing::sse_response({{content_chunk("hi"), 0ms}}, testing::BodyEnd::Stall),
       {"RUN_STARTED", "TEXT_MESSAGE_START", "TEXT_MESSAGE_CONTENT", "TEXT_MESSAGE_END", "RUN_ERROR"}},
      {"during text", testing::sse_response(long_text), {}},
  };
  std::mutex mu;
  std::optional<testing::ScriptedResponse> next_script;
  testing::LoopbackHttpServer provider([&](const testing::RecordedRequest&) {
    std::lock_guard lk(mu);
    // The script is handed out once and cleared in the same step, so the run that follows the
    // stopped one gets the plain "ok" answer.
    if (next_script) return *std::exchange(next_script, std::nullopt);
    return text_answer("ok");
  });
  add_model(provider.base_url() + "/v1");
  start(false);
  std::size_t requests = 0;
  std::size_t stalls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(mu);
      next_script = c.script;
    }
    auto run = std::async(std::launch::async, [&] { return post_copilot(run_body()); });
    // Each case makes two provider requests, the stopped run and the one after it. The count is
    // raised here for the first and at the end of the loop for the second.
    ASSERT_TRUE(provider.wait_for_requests(++requests, 10s));
    std::this_thread::sleep_for(100ms);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(cancel(), R"({"success":true,"message":"Cancellation triggered"})");
    const auto data = data_of(run.get().body);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 200ms);
    const auto types = types_of(data);
    if (!c.types.empty()) {
      EXPECT_EQ(types, c.types);
    }
    ASSERT_FALSE(data.empty());
    // More than RUN_STARTED and RUN_ERROR means that a text message was opened, and its end has to
    // come right before the error.
    if (types.size() > 2) {
      EXPECT_EQ(types[types.size() - 2], "TEXT_MESSAGE_END");
    }
    EXPECT_EQ(data.back(), R"({"type":"RUN_ERROR","message":"Generation cancelled by user","code":"cancelled"})");
    // Only the stalled scripts keep their connection open until the other side leaves, so the
    // closes are counted for those rows alone.
    if (c.script.end == testing::BodyEnd::Stall) {
      EXPECT_TRUE(provider.wait_for_peer_closed(++stalls, 5s)) << "the provider transfer was stopped";
    }
    // The next run works.
    EXPECT_EQ(types_of(data_of(post_copilot(run_body()).body)).back(), "RUN_FINISHED");
    ++requests;
  }
}

// A provider that sends nothing for the silence limit ends the run, in the interface language;
// one that pauses for less between its pieces does not.
TEST_F(CopilotService, AProviderSilentForTheLimitEndsTheRun) {
  std::mutex mu;
  int calls = 0;
  testing::LoopbackHttpServer provider([&](const testing::RecordedRequest&) {
    std::lock_guard lk(mu);
    // The provider's calls in order: silence after one text, silence from the start, and an answer
    // with pauses. Any call after those gets the last script too.
    switch (calls++) {
      case 0:
        return testing::sse_response({{content_chunk("a"), 0ms}}, testing::BodyEnd::Stall);
      case 1:
        return testing::sse_response({}, testing::BodyEnd::Stall);
      default:
        // The pauses add up to 300 ms, more than the 250 ms limit, but each one is only 100 ms.
        // The limit must therefore start anew with every piece received.
        return testing::sse_response({{content_chunk("a"), 0ms}, {content_chunk("b"), 100ms},
                                      {content_chunk("c"), 100ms}, {"data: [DONE]\n\n", 100ms}});
    }
  });
  add_model(provider.base_url() + "/v1");
  silence_ = 250ms;
  start(false);
  auto first = data_of(post_copilot(run_body()).body);
  EXPECT_EQ(types_of(first), (std::vector<std::string>{"RUN_STARTED", "TEXT_MESSAGE_START", "TEXT_MESSAGE_CONTENT",
                                                      "TEXT_MESSAGE_END", "RUN_ERROR"}));
  EXPECT_EQ(first.back(),
            R"({"type":"RUN_ERROR","message":"The model provider sent nothing for 250 ms; the request was stopped.","code":"provider_silent"})");
  // Changed between two runs without a restart; the run takes the language from the settings in
  // force at its time.
  config_.put_settings(R"({"appearance":{"language":"zh-CN"}})");
  auto second = data_of(post_copilot(run_body()).body);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(parsed(second.back())["message"], "模型服务 250 毫秒内没有任何响应，已停止本次请求。");
  EXPECT_TRUE(provider.wait_for_peer_closed(2, 5s));
  EXPECT_EQ(types_of(data_of(post_copilot(run_body()).body)).back(), "RUN_FINISHED");
  auto reports = crumbs_.errors();
  // The report keeps its English wording in both runs although the second user message was
  // Chinese, so the log can be searched independently of the interface language.
  EXPECT_EQ(std::count(reports.begin(), reports.end(), "sse: stream_error: provider silent for 250 ms"), 2);
}

// A provider's HTTP error reaches the user as its status and the provider's own message, read
// from each known error shape; the raw body (the key redacted) stays in the report.
TEST_F(CopilotService, ProviderErrorsReadAsTheStatusAndTheProvidersOwnMessage) {
  struct Case {
    int status;
    std::string reason;
    std::string body;
    std::string language;
    std::string message;
  };
  // The shapes covered are an error object, an error object inside an array, a plain string under
  // "error", a body that is no JSON and is shown as it came, and an empty body. Only the last
  // needs words of our own, "未知错误", and so depends on the language.
  const std::vector<Case> cases = {
      {401, "Unauthorized",
       R"({"error":{"message":"Incorrect API key provided: sk-test","type":"invalid_request_error","param":null,"code":"invalid_api_key"}})",
       "en", "401 Unauthorized: Incorrect API key provided: [REDACTED]"},
      {401, "Unauthorized", R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})",
       "zh-CN", "401 Unauthorized: invalid x-api-key"},
      {400, "Bad Request",
       R"({"error":{"code":400,"message":"API key not valid. Please pass a valid API key.","status":"INVALID_ARGUMENT"}})",
       "en", "400 Bad Request: API key not valid. Please pass a valid API key."},
      {429, "Too Many Requests", R"([{"error":{"code":429,"message":"Resource has been exhausted","status":"RESOURCE_EXHAUSTED"}}])",
       "zh-TW", "429 Too Many Requests: Resource has been exhausted"},
      {404, "Not Found", R"({"error":"model not found"})", "en", "404 Not Found: model not found"},
      {502, "Bad Gateway", "<html><body>bad gateway</body></html>", "en",
       "502 Bad Gateway: <html><body>bad gateway</body></html>"},
      {503, "Service Unavailable", "", "zh-CN", "503 Service Unavailable: 未知错误"},
  };
  std::mutex mu;
  std::size_t at = 0;
  testing::LoopbackHttpServer provider([&](const testing::RecordedRequest&) {
    std::lock_guard lk(mu);
    // Serves the rows in order, one per request. This relies on each run asking the provider once:
    // a repeated request would take the next row's answer.
    const Case& c = cases[at++];
    return testing::json_response(c.status, c.reason, c.body);
  });
  add_model(provider.base_url() + "/v1");
  start(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    config_.put_settings(R"({"appearance":{"language":")" + c.language + R"("}})");
    auto data = data_of(post_copilot(run_body()).body);
    ASSERT_EQ(types_of(data), (std::vector<std::string>{"RUN_STARTED", "RUN_ERROR"}));
    json::Value error = parsed(data.back());
    EXPECT_EQ(error["message"], c.message);
    EXPECT_EQ(error["code"], "provider_http_" + std::to_string(c.status));
    std::string raw = c.body;
    // The report must hold the whole raw body with just the key replaced. The 7 is the length of
    // "sk-test".
    if (auto key = raw.find("sk-test"); key != std::string::npos) raw.replace(key, 7, "[REDACTED]");
    auto reports = crumbs_.errors();
    const std::string report = "sse: stream_error: LLM request failed: LLM completion failed: API error " +
                               std::to_string(c.status) + " " + c.reason + ": " + raw;
    EXPECT_NE(std::find(reports.begin(), reports.end(), report), reports.end()) << report;
  }
}

// An error the provider sends inside its stream: its message, with our words in the interface
// language.
TEST_F(CopilotService, AnErrorInsideTheStreamReadsInTheInterfaceLanguage) {
  // The HTTP status is a success here and some text has already been streamed, so the failure is
  // known only from the data. The code is therefore provider_error and not one with a status.
  testing::LoopbackHttpServer provider([&](const testing::RecordedRequest&) {
    return testing::sse_response({{content_chunk("hi"), 0ms}, {"data: {\"error\":{\"message\":\"quota exhausted\"}}\n\n", 0ms}});
  });
  add_model(provider.base_url() + "/v1");
  start(false);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"en", "The model provider reported an error: quota exhausted"},
      {"system", "The model provider reported an error: quota exhausted"},
      {"zh-CN", "模型服务返回错误：quota exhausted"},
      {"zh-TW", "模型服務回傳錯誤：quota exhausted"},
  };
  for (const auto& [language, message] : cases) {
    config_.put_settings(R"({"appearance":{"language":")" + language + R"("}})");
    auto data = data_of(post_copilot(run_body()).body);
    ASSERT_EQ(types_of(data), (std::vector<std::string>{"RUN_STARTED", "TEXT_MESSAGE_START", "TEXT_MESSAGE_CONTENT",
                                                       "TEXT_MESSAGE_END", "RUN_ERROR"}));
    EXPECT_EQ(parsed(data.back())["message"], message) << language;
    EXPECT_EQ(parsed(data.back())["code"], "provider_error");
  }
  // One fixed wording serves the report in all four languages; only the user's message is
  // translated.
  auto reports = crumbs_.errors();
  EXPECT_NE(std::find(reports.begin(), reports.end(), "sse: stream_error: LLM completion failed: API 错误: quota exhausted"),
            reports.end());
}

// --- observers --------------------------------------------------------------------------------

class CountingSubscriber final : public EventSubscriber {
 public:
  CountingSubscriber(std::vector<std::string>& log, std::string name, bool fail)
      : log_(log), name_(std::move(name)), fail_(fail) {}
  asio::awaitable<Result<void, std::string>> on_event(const AgUiEvent&) override {
    // Logged before the failure is returned, so a refusing observer still leaves proof that it was
    // called.
    log_.push_back(name_ + ".on_event");
    if (fail_) co_return Err{std::string("refused")};
    co_return Result<void, std::string>();
  }
  asio::awaitable<Result<void, std::string>> on_event_sent(const AgUiEvent&) override {
    log_.push_back(name_ + ".on_event_sent");
    if (fail_) co_return Err{std::string("refused")};
    co_return Result<void, std::string>();
  }

 private:
  std::vector<std::string>& log_;
  std::string name_;
  bool fail_;
};

// --- approvals --------------------------------------------------------------------------------

// A chat run read as it streams: HTTP/1.0, so the body is the bare event stream.
struct LiveRun {
  // The connection is open as long as this object lives; destroying it is how a test lets the
  // client leave in the middle of a run.
  tcp::socket socket;
  std::string seen;

  // Reads until `text` is in what came; false when the limit passed first.
  bool until(std::string_view text, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    // Searches everything received so far, so a text that arrived with an earlier read is found
    // without reading again.
    while (seen.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      // Waits in steps of 20 ms to keep the deadline in force; a blocking read on a run that waits
      // for approval would not return.
      if (!testing::readable_within(socket.native_handle(), 20ms)) continue;
      boost::system::error_code ec;
      const std::size_t n = socket.read_some(asio::buffer(buf), ec);
      if (ec) return seen.find(text) != std::string::npos;
      seen.append(buf, n);
    }
    return true;
  }
  std::string body() const {
    const auto at = seen.find("\r\n\r\n");
    // Empty until the response's header has arrived completely.
    return at == std::string::npos ? "" : seen.substr(at + 4);
  }
  std::vector<std::string> data() const { return data_of(body()); }
  // The value of the latest approval_requested event.
  json::Value asked() const {
    // The loop runs to the end without stopping at a match, so of several requests the latest is
    // kept. Without a request the value stays null.
    json::Value out;
    for (const auto& d : data()) {
      auto v = parsed(d);
      if (v.value("type", "") == "CUSTOM" && v.value("name", "") == "approval_requested") out = v["value"];
    }
    return out;
  }
};

// The CUSTOM at index 3 is the approval request and the result follows at index 4, where the tests
// read it. A denied call gives the same list, because its refusal is sent as a result too.
const std::vector<std::string> kAskedAndAllowed = {"RUN_STARTED",      "TOOL_CALL_START", "TOOL_CALL_ARGS",
                                                   "CUSTOM",           "TOOL_CALL_RESULT", "TOOL_CALL_END",
                                                   "TEXT_MESSAGE_START", "TEXT_MESSAGE_CONTENT", "TEXT_MESSAGE_END",
                                                   "RUN_FINISHED"};

// The copilot service with the editor tools behind a recorder, so a case sees which calls ran.
class ApprovalService : public CopilotService {
 protected:
  // Replaces start(), which has no way to pass an action. The limits and the history kept in the
  // base class are not handed over here.
  void start_service(std::chrono::milliseconds keepalive = 15s) {
    add_model();
    CopilotServerOptions o;
    o.allowed_origins = {kPagesOrigin, kBrowserOrigin};
    o.config = config_.manager();
    o.keepalive_interval = keepalive;
    o.start_stream = model_.starter();
    o.run_action = [this](std::shared_ptr<app::AppHandle>, std::string name,
                          ActionArgs args) -> asio::awaitable<ActionOutcome> {
      {
        std::lock_guard lk(ran_mu_);
        // Stored as the name, a space and the code, so a call without code ends in a space.
        ran_.push_back(name + " " + (args.count("code") ? args.at("code").get<std::string>() : ""));
      }
      co_return ActionOutcome(ActionResult::ok(json::Value("ran " + name)));
    };
    server_ = launch(std::move(o));
    ASSERT_TRUE(server_);
  }

  std::vector<std::string> ran() {
    std::lock_guard lk(ran_mu_);
    return ran_;
  }

  // The tools the page sends: the seven editor tools, in the chat's order.
  static std::string tools_json() {
    std::string out = "[";
    for (const char* name : {"execute_python", "search_ue_skills", "load_skill_rules", "execute_ue_skill",
                             "execute_cmd", "search_node_templates", "search_blueprint_nodes"}) {
      // A comma is due once anything follows the opening bracket.
      if (out.size() > 1) out += ",";
      out += std::string(R"({"name":")") + name + R"(","description":"d","parameters":{"type":"object"}})";
    }
    return out + "]";
  }
  static std::string chat_body(const std::string& thread) {
    return R"({"method":"agent/run","body":{"threadId":")" + thread +
           R"(","messages":[{"id":"u1","role":"user","content":"do it"}],"tools":)" + tools_json() + "}}";
  }

  // HTTP/1.0 keeps chunk sizes out of the body; they could otherwise split a text that until() is
  // looking for.
  LiveRun open_run(const std::string& thread) {
    LiveRun run{connect(), {}};
    std::string raw = request_text("POST", "/copilot", chat_body(thread), {std::string("Origin: ") + kPagesOrigin});
    raw.replace(raw.find("HTTP/1.1"), 8, "HTTP/1.0");
    asio::write(run.socket, asio::buffer(raw));
    return run;
  }

  // The ids are taken from the announcement, as a page would do. The decision needs its own
  // connection because the chat's is busy with the stream.
  Reply approve(const json::Value& asked, const std::string& decision, std::optional<std::string> reason = {}) {
    json::Value body{{"threadId", asked["threadId"]}, {"runId", asked["runId"]}, {"toolCallId", asked["toolCallId"]},
                     {"decision", decision}};
    if (reason) body["reason"] = *reason;
    return exchange(request_text("POST", "/copilot/approve", body.dump(), {std::string("Origin: ") + kPagesOrigin}));
  }

  // The audit log's entries, newest first, once every line appended so far is written.
  std::vector<json::Value> audit() {
    // Entries are written in the background; reading without the flush could miss the newest.
    server_->state().audit->flush();
    return read_recent_audit(config_.manager()->config_dir());
  }

  // Waits (bounded) until no call waits at the desk.
  bool desk_empties(std::chrono::milliseconds limit = 2s) {
    // The desk is changed by the server's threads after the client has seen an event or has left,
    // so the test has to poll for it.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!server_->state().approvals->waiting().empty()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  std::mutex ran_mu_;
  std::vector<std::string> ran_;  // guarded by ran_mu_
};

// Builds the arguments through a JSON object, so quotes inside the code are escaped correctly.
Step python_call(const std::string& id, const std::string& code) {
  return tool_call(id, "execute_python", json::Value{{"code", code}}.dump());
}

TEST_F(ApprovalService, AnEditingCallWaitsForTheUserAndRunsOnceAllowed) {
  start_service(40ms);
  model_.calls = {{python_call("c1", "print(1)")}, {text("done")}};
  LiveRun run = open_run("t-allow");
  ASSERT_TRUE(run.until("approval_requested")) << run.seen;
  // Long enough for several pings at 40 ms, and the lower bound for the waiting time checked in
  // the audit entry below.
  std::this_thread::sleep_for(150ms);  // the wait is kept alive
  EXPECT_TRUE(ran().empty()) << "nothing runs before the decision";
  const json::Value asked = run.asked();
  EXPECT_EQ(asked["toolCallId"], "c1");
  EXPECT_EQ(asked["toolName"], "execute_python");
  EXPECT_EQ(asked["args"], json::Value({{"code", "print(1)"}}));
  EXPECT_EQ(asked["risk"], "edit");
  EXPECT_EQ(asked["threadId"], "t-allow");
  ASSERT_EQ(server_->state().approvals->waiting().size(), 1u);

  Reply ok = approve(asked, "allow_once");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"success":true})");
  EXPECT_EQ(ok.header("access-control-allow-origin"), kPagesOrigin);
  ASSERT_TRUE(run.until("RUN_FINISHED")) << run.seen;
  EXPECT_NE(run.body().find(": ping\n\n"), std::string::npos) << "pings go on while the call waits";
  EXPECT_EQ(types_of(run.data()), kAskedAndAllowed);
  EXPECT_EQ(parsed(run.data()[4])["content"], R"({"success":true,"data":"ran execute_python"})");
  EXPECT_EQ(ran(), (std::vector<std::string>{"execute_python print(1)"}));
  // The first decision removed the call from the desk, so a second click cannot let it run again.
  EXPECT_EQ(approve(asked, "allow_once").status, 404) << "a decided call waits no more";

  auto entries = audit();
  ASSERT_EQ(entries.size(), 1u);
  const auto& e = entries[0];
  EXPECT_EQ(e["source"], "chat");
  EXPECT_EQ(e["threadId"], "t-allow");
  EXPECT_EQ(e["runId"], asked["runId"]);
  EXPECT_EQ(e["tool"], "execute_python");
  EXPECT_EQ(e["args"], json::Value({{"code", "print(1)"}}));
  EXPECT_EQ(e["decision"], "allow_once");
  EXPECT_EQ(e["decidedBy"], "user");
  EXPECT_EQ(e["outcome"], "success");
  EXPECT_GE(e["waitedMs"].get<int>(), 150);
  // A UTC time with milliseconds, such as "1970-01-02T00:00:01.234Z", has 24 characters.
  EXPECT_EQ(e["time"].get<std::string>().size(), 24u);
#ifndef _WIN32  // POSIX file modes; Windows files take the folder's access list
  struct stat st{};
  ASSERT_EQ(::stat((config_.manager()->config_dir() / kAuditFileName).c_str(), &st), 0);
  // The log holds the arguments of the calls, including code, so the file may be read and written
  // by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

// A refusal is not an error of the run. It takes the place of the tool's result in the stream and
// in the history, so the model can answer to it.
TEST_F(ApprovalService, ADeniedCallIsNotRunAndTheModelReadsWhyThenTheRunGoesOn) {
  start_service();
  model_.calls = {{python_call("c1", "import os")}, {text("understood")}};
  LiveRun run = open_run("t-deny");
  ASSERT_TRUE(run.until("approval_requested"));
  EXPECT_EQ(approve(run.asked(), "deny", "not in my project").status, 200);
  ASSERT_TRUE(run.until("RUN_FINISHED")) << run.seen;
  EXPECT_EQ(types_of(run.data()), kAskedAndAllowed);
  const std::string refused = R"({"success":false,"error":"denied by the user","reason":"not in my project"})";
  EXPECT_EQ(parsed(run.data()[4])["content"], refused);
  EXPECT_TRUE(ran().empty());
  ASSERT_EQ(model_.histories.size(), 2u);
  EXPECT_EQ(model_.histories[1].back().content, refused) << "the model reads the refusal as the tool's result";
  auto entries = audit();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["decision"], "deny");
  EXPECT_EQ(entries[0]["decidedBy"], "user");
  EXPECT_EQ(entries[0]["reason"], "not in my project");
  EXPECT_EQ(entries[0]["outcome"], "denied");

  // Without a reason the result is the bare refusal.
  model_.calls = {{python_call("c2", "x")}, {text("ok")}};
  // The first run made two calls, so without the reset the new list of two scripts would already
  // be used up and the model would send nothing.
  model_.next = 0;
  LiveRun again = open_run("t-deny");
  ASSERT_TRUE(again.until("approval_requested"));
  EXPECT_EQ(approve(again.asked(), "deny").status, 200);
  ASSERT_TRUE(again.until("RUN_FINISHED"));
  EXPECT_EQ(parsed(again.data()[4])["content"], R"({"success":false,"error":"denied by the user"})");
}

TEST_F(ApprovalService, StopOrTheClientLeavingEndsAWaitingRunAsCancelled) {
  start_service();
  // Stop: the run ends within 200 ms, the call is forgotten, a late decision finds nothing.
  model_.calls = {{python_call("c1", "a")}, {text("never")}};
  LiveRun stopped = open_run("t-stop");
  ASSERT_TRUE(stopped.until("approval_requested"));
  const json::Value asked = stopped.asked();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(cancel(), R"({"success":true,"message":"Cancellation triggered"})");
  ASSERT_TRUE(stopped.until("RUN_ERROR", 1s)) << stopped.seen;
  EXPECT_LT(std::chrono::steady_clock::now() - before, 200ms);
  // The CUSTOM event is followed directly by the end of the call: a stop gives no result, unlike a
  // denial.
  EXPECT_EQ(types_of(stopped.data()), (std::vector<std::string>{"RUN_STARTED", "TOOL_CALL_START", "TOOL_CALL_ARGS",
                                                                "CUSTOM", "TOOL_CALL_END", "RUN_ERROR"}));
  EXPECT_EQ(stopped.data().back(), R"({"type":"RUN_ERROR","message":"Generation cancelled by user","code":"cancelled"})");
  EXPECT_TRUE(desk_empties());
  EXPECT_EQ(approve(asked, "allow_once").status, 404);

  // The client leaving: its run is abandoned at the wait, which is forgotten at once.
  {
    std::lock_guard lk(model_.mu);
    model_.calls = {{python_call("c2", "b")}, {text("never")}};
    // The stopped run used the first script only, so the count stands at 1 and would otherwise
    // start the next run at "never".
    model_.next = 0;
  }
  json::Value left_asked;
  {
    // Leaving this block closes the socket while the call is waiting; the ids are copied out first
    // for the late decision.
    LiveRun left = open_run("t-leave");
    ASSERT_TRUE(left.until("approval_requested"));
    left_asked = left.asked();
  }
  EXPECT_TRUE(desk_empties(1s)) << "the client's leaving ended the wait";
  EXPECT_EQ(approve(left_asked, "allow_once").status, 404);
  EXPECT_TRUE(ran().empty());
  auto entries = audit();
  ASSERT_EQ(entries.size(), 2u);
  // The newest entry comes first, so the client that left precedes the run that was stopped. Both
  // are logged as cancelled although nobody decided.
  EXPECT_EQ(entries[0]["threadId"], "t-leave");
  EXPECT_EQ(entries[0]["outcome"], "cancelled");
  EXPECT_EQ(entries[1]["threadId"], "t-stop");
  EXPECT_EQ(entries[1]["outcome"], "cancelled");
}

// The decisions are given in the opposite order of the requests, so a desk that served the oldest
// waiting call first would run the wrong one.
TEST_F(ApprovalService, TwoChatsWaitAtOnceAndEachGetsItsOwnDecision) {
  start_service();
  // Both runs take their scripts in the order they start; the first script is the first chat's.
  model_.calls = {{python_call("a1", "first")}, {python_call("b1", "second")}, {text("a done")}, {text("b done")}};
  // The second chat is opened only once the first one waits; this fixes which run took which
  // script.
  LiveRun a = open_run("t-a");
  ASSERT_TRUE(a.until("approval_requested"));
  LiveRun b = open_run("t-b");
  ASSERT_TRUE(b.until("approval_requested"));
  EXPECT_EQ(server_->state().approvals->waiting().size(), 2u);
  EXPECT_EQ(approve(b.asked(), "deny").status, 200);
  ASSERT_TRUE(b.until("RUN_FINISHED"));
  EXPECT_EQ(server_->state().approvals->waiting().size(), 1u) << "the first chat still waits";
  EXPECT_EQ(approve(a.asked(), "allow_once").status, 200);
  ASSERT_TRUE(a.until("RUN_FINISHED"));
  EXPECT_EQ(ran(), (std::vector<std::string>{"execute_python first"}));
  auto entries = audit();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["threadId"], "t-a");
  EXPECT_EQ(entries[0]["outcome"], "success");
  EXPECT_EQ(entries[1]["threadId"], "t-b");
  EXPECT_EQ(entries[1]["outcome"], "denied");
}

TEST_F(ApprovalService, ApprovalRequestsAnswerAsTheirTable) {
  start_service();
  const std::string pages = std::string("Origin: ") + kPagesOrigin;
  struct Case {
    std::string name, method, body;
    std::vector<std::string> headers;
    int status;
    std::string error_start;  // the JSON error's start; "" for an empty body
  };
  const std::string ids = R"("threadId":"t","runId":"r","toolCallId":"c")";
  // The checks run from the outside in: the origin, the method, the JSON, the ids, the decision,
  // the reason, and only then the desk. A reason of null counts as none, so that row gets as far
  // as the 404.
  const std::vector<Case> cases = {
      {"not JSON", "POST", "{nope", {pages}, 400, "Invalid JSON: "},
      {"an array", "POST", "[]", {pages}, 400, "The body must be a JSON object"},
      {"no tool call id", "POST", R"({"threadId":"t","runId":"r","decision":"deny"})", {pages}, 400,
       "Missing or non-string field: toolCallId"},
      {"a number for an id", "POST", R"({"threadId":1,"runId":"r","toolCallId":"c","decision":"deny"})", {pages}, 400,
       "Missing or non-string field: threadId"},
      {"an unknown decision", "POST", "{" + ids + R"(,"decision":"maybe"})", {pages}, 400, "Unknown decision: maybe"},
      {"a reason that is no text", "POST", "{" + ids + R"(,"decision":"deny","reason":5})", {pages}, 400,
       "The field reason must be a string"},
      {"nothing waits", "POST", "{" + ids + R"(,"decision":"deny","reason":null})", {pages}, 404,
       "No tool call is waiting under this id"},
      {"GET", "GET", "", {pages}, 405, ""},
      {"a web site", "POST", "{" + ids + R"(,"decision":"allow_once"})", {"Origin: https://example.com"}, 403, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = exchange(request_text(c.method, "/copilot/approve", c.body, c.headers));
    EXPECT_EQ(r.status, c.status);
    if (c.error_start.empty()) {
      EXPECT_EQ(r.body, "");
      continue;
    }
    EXPECT_EQ(r.header("content-type"), "application/json");
    auto v = parsed(r.body);
    EXPECT_EQ(v["success"], false);
    EXPECT_EQ(v.value("error", "").rfind(c.error_start, 0), 0u) << r.body;
  }
  // One byte over the limit. The spaces would not parse either, so a 413 instead of a 400 shows
  // that the length is checked first.
  Reply big = exchange(request_text("POST", "/copilot/approve", std::string(kApproveBodyLimit + 1, ' '), {pages}));
  EXPECT_EQ(big.status, 413);

  // A finished run's call.
  model_.calls = {{python_call("c1", "x")}, {text("done")}};
  LiveRun run = open_run("t-done");
  ASSERT_TRUE(run.until("approval_requested"));
  const json::Value asked = run.asked();
  EXPECT_EQ(approve(asked, "allow_once").status, 200);
  ASSERT_TRUE(run.until("RUN_FINISHED"));
  EXPECT_EQ(approve(asked, "deny").status, 404);
  json::Value other_run = asked;
  other_run["runId"] = "another run";
  EXPECT_EQ(approve(other_run, "deny").status, 404) << "all three ids name the call";
}

// The chat announces a call that waits for the user as the wait begins; a page answering the
// moment it sees the announcement must find the call waiting (it got 404 on a loaded machine).
TEST(ApprovalDeskWait, ADecisionSentWhileTheCallIsAnnouncedReachesIt) {
  asio::io_context ctx;
  ApprovalDesk desk;
  ApprovalRequest request;
  request.thread_id = "t";
  request.run_id = "r";
  request.tool_call_id = "c";
  request.tool_name = "execute_python";
  bool found = false;
  // The outer optional tells whether wait() returned at all, the inner one whether it brought a
  // decision.
  std::optional<std::optional<UserDecision>> got;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        got = co_await desk.wait(request, [&]() -> asio::awaitable<void> {
          // Decides from inside the announcement, the earliest moment a page could answer. It
          // finds the call only if wait() has put it on the desk before announcing it.
          found = desk.decide("t", "r", "c", UserDecision{Decision::AllowChat, std::nullopt});
          co_return;
        });
      },
      asio::detached);
  // Bounded, so that a lost decision shows as a failed expectation and not as a test that hangs.
  ctx.run_for(std::chrono::seconds(2));
  EXPECT_TRUE(found);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->decision, Decision::AllowChat);
  EXPECT_TRUE(desk.waiting().empty());
}

// "allow_chat" is bound to the thread id and "allow_always" to the tool's name in the settings.
// The cases go from the narrow allowance to the wide one, so that each later chat shows how far
// the earlier decision reaches.
TEST_F(ApprovalService, AlwaysAndChatAllowancesSkipLaterQuestions) {
  start_service();
  // Allow for this chat: the same chat's next call runs at once, another chat is asked.
  model_.calls = {{python_call("c1", "one")}, {text("a")}, {python_call("c2", "two")}, {text("b")},
                  {python_call("c3", "three")}, {text("c")}};
  LiveRun first = open_run("t-chat");
  ASSERT_TRUE(first.until("approval_requested"));
  EXPECT_EQ(approve(first.asked(), "allow_chat").status, 200);
  ASSERT_TRUE(first.until("RUN_FINISHED"));
  // The same thread id in a new request: the allowance belongs to the chat and outlives the run in
  // which it was given.
  LiveRun second = open_run("t-chat");
  ASSERT_TRUE(second.until("RUN_FINISHED"));
  EXPECT_EQ(second.seen.find("approval_requested"), std::string::npos) << second.seen;
  LiveRun other = open_run("t-other");
  ASSERT_TRUE(other.until("approval_requested"));
  // Always allow: stored in the agent settings; every later chat runs the tool at once.
  EXPECT_EQ(approve(other.asked(), "allow_always").status, 200);
  ASSERT_TRUE(other.until("RUN_FINISHED"));
  auto settings = config_.manager()->load_settings();
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ(settings->agent.always_allow_tools, (std::vector<std::string>{"execute_python"}));
  {
    std::lock_guard lk(model_.mu);
    model_.calls = {{python_call("c4", "four")}, {text("d")}};
    model_.next = 0;
  }
  LiveRun later = open_run("t-new");
  ASSERT_TRUE(later.until("RUN_FINISHED"));
  EXPECT_EQ(later.seen.find("approval_requested"), std::string::npos);
  EXPECT_EQ(ran().size(), 4u);
  auto entries = audit();
  ASSERT_EQ(entries.size(), 4u);
  // Newest first: the call let through by the stored rule, the one that created the rule, the one
  // covered by the chat's allowance, and the one that gave it. decidedBy tells the automatic cases
  // apart.
  EXPECT_EQ(entries[0]["decidedBy"], "rule");
  EXPECT_EQ(entries[0]["decision"], "allow");
  EXPECT_EQ(entries[1]["decision"], "allow_always");
  EXPECT_EQ(entries[2]["decidedBy"], "chat");
  EXPECT_EQ(entries[3]["decision"], "allow_chat");
}

TEST_F(ApprovalService, ModesChooseTheToolsSentAndWhatWaits) {
  start_service();
  const std::vector<std::string> all = {"execute_python", "search_ue_skills", "load_skill_rules", "execute_ue_skill",
                                        "execute_cmd", "search_node_templates", "search_blueprint_nodes"};
  struct Case {
    std::string mode;
    std::vector<std::string> sent;
    bool asks;               // an execute_python call waits
    std::string outcome;     // of that call
    std::string decided_by;
    bool prompt_has_plan;
  };
  // The script calls both tools in every mode, even where they were not offered. In "plan" the
  // search runs and the edit is refused; in "justChat" nothing is offered and both are refused.
  const std::vector<Case> cases = {
      {"askBeforeEdit", all, true, "", "", false},
      {"autoEdit", all, false, "success", "mode", false},
      {"plan", {"search_ue_skills", "load_skill_rules", "search_node_templates", "search_blueprint_nodes"}, false,
       "denied", "mode", true},
      {"justChat", {}, false, "denied", "mode", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_TRUE(config_.put_settings(R"({"agent":{"chatMode":")" + c.mode + R"("}})"));
    {
      std::lock_guard lk(model_.mu);
      model_.calls = {{tool_call("r1", "search_ue_skills", "{}"), }, {python_call("p1", "edit")}, {text("end")}};
      model_.next = 0;
      // Cleared together with the scripts, so that index 0 is this run's first model call and not
      // that of an earlier mode.
      model_.tools.clear();
      model_.prompts.clear();
    }
    const std::size_t ran_before = ran().size();
    LiveRun run = open_run("t-" + c.mode);
    if (c.asks) {
      ASSERT_TRUE(run.until("approval_requested"));
      EXPECT_EQ(run.asked()["toolCallId"], "p1") << "the read-only call before it ran at once";
      EXPECT_EQ(approve(run.asked(), "deny").status, 200);
    }
    ASSERT_TRUE(run.until("RUN_FINISHED")) << run.seen;
    if (!c.asks) {
      EXPECT_EQ(run.seen.find("approval_requested"), std::string::npos);
    }
    std::lock_guard lk(model_.mu);
    ASSERT_FALSE(model_.tools.empty());
    EXPECT_EQ(model_.tools[0], c.sent);
    EXPECT_EQ(model_.prompts[0].find("numbered plan") != std::string::npos, c.prompt_has_plan);
    const auto entries = audit();
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[0]["tool"], "execute_python");
    EXPECT_EQ(entries[1]["tool"], "search_ue_skills");
    // The reading tool succeeds exactly in the modes that offer any tools.
    const bool read_offered = !c.sent.empty();
    EXPECT_EQ(entries[1]["outcome"], read_offered ? "success" : "denied");
    if (!c.asks) {
      EXPECT_EQ(entries[0]["outcome"], c.outcome);
      EXPECT_EQ(entries[0]["decidedBy"], c.decided_by);
    }
    const std::size_t ran_now = ran().size() - ran_before;
    // The log of executed calls grows over the whole table, so only the difference counts: 1 for
    // askBeforeEdit, where the user denies the edit, 2 for autoEdit, 1 for plan and 0 for
    // justChat.
    EXPECT_EQ(ran_now, (read_offered ? 1u : 0u) + (c.outcome == "success" ? 1u : 0u));
    if (c.outcome == "denied") {
      EXPECT_NE(run.body().find(kNotInThisMode), std::string::npos) << "the model reads that the mode refused it";
    }
  }
}

// "autoEdit" is the stream every run had before modes: no event of its own, every call at once.
TEST_F(ApprovalService, AutoEditKeepsTheStreamOfRunsWithoutApprovals) {
  start_service();
  ASSERT_TRUE(config_.put_settings(R"({"agent":{"chatMode":"autoEdit"}})"));
  model_.calls = {{text("let me"), python_call("c1", "print(2)")}, {text("done")}};
  LiveRun run = open_run("t-auto");
  ASSERT_TRUE(run.until("RUN_FINISHED"));
  const auto data = run.data();
  EXPECT_EQ(types_of(data), (std::vector<std::string>{"RUN_STARTED", "TEXT_MESSAGE_START", "TEXT_MESSAGE_CONTENT",
                                                      "TEXT_MESSAGE_END", "TOOL_CALL_START", "TOOL_CALL_ARGS",
                                                      "TOOL_CALL_RESULT", "TOOL_CALL_END", "TEXT_MESSAGE_START",
                                                      "TEXT_MESSAGE_CONTENT", "TEXT_MESSAGE_END", "RUN_FINISHED"}));
  EXPECT_EQ(data[5], R"({"type":"TOOL_CALL_ARGS","toolCallId":"c1","delta":"{\"code\":\"print(2)\"}"})");
  EXPECT_EQ(parsed(data[6])["content"], R"({"success":true,"data":"ran execute_python"})");

  // The same script through a run that has no approvals at all gives the same events (ids aside).
  model_.calls = {{text("let me"), python_call("c1", "print(2)")}, {text("done")}};
  model_.next = 0;
  // Goes around the server and leaves the approval fields at their defaults. The rest is filled in
  // to match the first run: the same thread id, scripts and action result.
  AgentRunInputs bare;
  bare.app = app_;
  bare.model.provider = "custom";
  bare.model.model = "m";
  bare.model.api_key = "k";
  bare.model.base_url = "http://127.0.0.1:1/v1";
  // One empty message is enough, since the fake model plays its script whatever the conversation
  // says.
  bare.messages = {Message{}};
  bare.thread_id = "t-auto";
  bare.active_stream = make_active_stream_slot();
  bare.start_stream = model_.starter();
  bare.run_action = [](std::shared_ptr<app::AppHandle>, std::string name, ActionArgs) -> asio::awaitable<ActionOutcome> {
    co_return ActionOutcome(ActionResult::ok(json::Value("ran " + name)));
  };
  std::vector<std::string> plain;
  // On a strand, as the service runs every run: a run's waits race their cancellation, and the
  // two sides of such a race must not run on the context's two threads at once.
  asio::co_spawn(asio::make_strand(ctx_), agent_event_stream(std::move(bare), [&](std::string d) -> asio::awaitable<bool> {
                   plain.push_back(std::move(d));
                   co_return true;
                 }), asio::use_future).get();
  ASSERT_EQ(plain.size(), data.size());
  // Ids are generated for each run, so they are replaced by a fixed word before comparing. Only
  // fields that exist are touched; a missing one still shows as a difference.
  auto without_ids = [](std::string text) {
    auto v = parsed(text);
    for (const char* k : {"runId", "messageId", "parentMessageId"}) {
      if (v.contains(k)) v[k] = "id";
    }
    return v.dump();
  };
  for (std::size_t i = 0; i < data.size(); ++i) EXPECT_EQ(without_ids(data[i]), without_ids(plain[i])) << i;
}

// At most 1000 bytes go into one file. When the next line does not fit, the current file becomes
// the older one, replacing the one before it, and a new file is begun.
TEST(ToolAudit, RollsToOneOlderFileAndReadsTheNewestFirst) {
  testing::TempConfiguration config;
  const auto folder = config.folder() / "audit";
  ToolAuditLog log(folder, 1000);
  // Each line is about 200 bytes long, so twelve come to some 2400, more than the two files can
  // hold together. The earliest entries are therefore gone by the end.
  for (int i = 0; i < 12; ++i) {
    AuditEntry e;
    e.tool = "t" + std::to_string(i);
    e.outcome = "success";
    log.append(e);
  }
  log.flush();
  const auto now = std::filesystem::file_size(folder / kAuditFileName);
  EXPECT_LE(now, 1000u);
  EXPECT_LE(std::filesystem::file_size(folder / kAuditOlderFileName), 1000u);
  auto entries = read_recent_audit(folder, 5);
  // No more than four such lines fit into 1000 bytes, so the newest five can only be had by
  // reading on into the older file.
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0]["tool"], "t11");
  EXPECT_EQ(entries[4]["tool"], "t7");
  // A line being written (no end yet) is skipped.
  {
    std::ofstream half(folder / kAuditFileName, std::ios::app);
    half << R"({"tool":"half)";
  }
  EXPECT_EQ(read_recent_audit(folder, 2)[0]["tool"], "t11");
  // 86400000 ms is one day after the epoch and 1234 ms are 1.234 s, hence
  // "1970-01-02T00:00:01.234Z". The expected text also fixes the order of the fields and the
  // values of an entry nobody filled in.
  EXPECT_EQ(audit_line(AuditEntry{}, 86400000 + 1234),
            R"({"time":"1970-01-02T00:00:01.234Z","source":"chat","threadId":"","runId":"","toolCallId":"",)"
            R"("tool":"","args":{},"decision":"allow","decidedBy":"mode","outcome":"","waitedMs":0,"durationMs":0})");
}

TEST(EventSubscribers, AFailingObserverDoesNotStopTheOthers) {
  std::vector<std::string> log;
  SubscriberList list;
  // The failing observer comes first, so the second is reached only if the error is passed over.
  list.push_back(std::make_unique<CountingSubscriber>(log, "a", true));
  list.push_back(std::make_unique<CountingSubscriber>(log, "b", false));
  asio::io_context ctx;
  auto event = AgUiEvent::run_error("x");
  auto done = asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    co_await notify_on_event(list, event);
    co_await notify_on_event_sent(list, event);
  }, asio::use_future);
  ctx.run();
  // Rethrows an exception that left the coroutine, which would otherwise go unnoticed.
  done.get();
  // The list is notified in the order of insertion, and the failure in the first round does not
  // take "a" out of the second.
  EXPECT_EQ(log, (std::vector<std::string>{"a.on_event", "b.on_event", "a.on_event_sent", "b.on_event_sent"}));
  EXPECT_EQ(describe_event_fields(event), R"({"message":"x"})");
  // An event's fields must form an object. With an array the description falls back to "<invalid>"
  // and there is no payload to send.
  EXPECT_EQ(describe_event_fields(AgUiEvent(AgUiEventType::RunError, json::Value::array())), "<invalid>");
  EXPECT_FALSE(event_payload(AgUiEvent(AgUiEventType::RunError, json::Value::array())));
}

}  // namespace
}  // namespace drovelith::copilot
