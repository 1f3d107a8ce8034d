// The tool actions end to end: execute_action on the real bridge server, listening on a Unix
// socket in a private runtime folder, against the editor-sim program. Each case sets the reply
// editor-sim gives (its "reply" command), runs the action and compares what editor-sim received
// and what the action gave back. Server and editor-sim run on the real clock; the only real
// waits are the short completions the scenarios ask for and one 1 s execution limit.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/copilot/action.hpp"
#include "app/copilot/action_execute.hpp"
#include "app/copilot/server.hpp"
#include "tests/support/chat_soak.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/client_socket.hpp"
#include "tests/support/connection_test_support.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/pipe_test_support.hpp"
#include "tests/support/session_test_support.hpp"
#include "tests/support/temp_configuration.hpp"

namespace drovelith::copilot {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using app::testing::RecordedBreadcrumbs;
using drovelith::testing::SimProcess;
using ipc::testing::eventually;

// An editor-sim that answers nothing until a case says how (the "reply" command).
constexpr const char* kQuietScenario = R"({"replies": {}})";

// A parse failure is recorded with EXPECT rather than ASSERT, because ASSERT can only be used in
// functions returning void. The caller then goes on with a default Value, so the later comparison
// fails as well instead of the program stopping here.
json::Value json_of(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// The result's JSON form, or "error: " and the ActionError's text.
std::string shown(const ActionOutcome& outcome) {
  // Keeps two kinds of failure apart in the expected strings. An action that was refused has no
  // result and prints as "error: ...", while an action that ran and failed prints as JSON with
  // "success":false and its error text.
  return outcome ? outcome->to_json().dump() : "error: " + outcome.error().to_string();
}

// Runs the bridge server, the action under test and editor-sim around one io_context. Two
// background threads run the coroutines while the test thread blocks in run() or eventually(). A
// case that needs an editor calls connect() first, then reply() to script an answer, act() to run
// the action, and received() to read what arrived. Cases that skip connect() leave the server
// idle.
class ActionsOverSocket : public ::testing::Test {
 protected:
  // The threads start in the constructor body, when ctx_ and work_ already exist. The work guard
  // keeps ctx_.run() from returning at once, since no coroutine has been posted yet.
  ActionsOverSocket() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }

  // The order matters. Stopping the server needs the io threads, so it comes while they still run.
  // Next editor-sim goes, then the work guard is released so that ctx_.run() can return once
  // nothing is pending. The joins come last and must finish before the members the threads use are
  // destroyed.
  ~ActionsOverSocket() override {
    if (listening_) {
      run(stop_server(state_.server));
    }
    sim_.reset();
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  // The server handle is taken by value so that the coroutine frame keeps its own copy across
  // suspensions. The guard is checked before use because this runs during teardown, where a lock
  // that cannot be had is passed over.
  static asio::awaitable<void> stop_server(app::SharedServer server) {
    auto guard = co_await server->async_lock();
    if (guard) co_await (*guard)->stop();
  }
  static asio::awaitable<Result<void, ipc::IPCError>> listen_on(app::SharedServer server) {
    auto guard = co_await server->async_lock();
    co_return co_await (*guard)->start_async();
  }
  // Takes the accept under the mutex and waits for the editor without it.
  static asio::awaitable<Result<void, ipc::IPCError>> accept_on(app::SharedServer server) {
    // The optional lets the awaitable be made inside the locked block and outlive it. An asio
    // awaitable does not start until it is awaited, so the accept itself begins at the co_await
    // below, after the guard has been released.
    std::optional<asio::awaitable<Result<void, ipc::IPCError>>> accept;
    {
      auto guard = co_await server->async_lock();
      accept.emplace((*guard)->accept_connection());
    }
    co_return co_await std::move(*accept);
  }
  static asio::awaitable<void> start_tasks_on(app::SharedServer server) {
    auto guard = co_await server->async_lock();
    co_await (*guard)->start_tasks();
  }

  template <class T>
  T run(asio::awaitable<T> op, std::chrono::milliseconds limit = 30s) {
    // Spawns the operation on ctx_ and polls from the calling thread until it is finished. Call it
    // from the test thread: on one of the two io threads it would tie up a thread the operation
    // may need. With no value to return it throws, which ends the case as failed.
    auto out = ipc::testing::start(asio::any_io_executor(ctx_.get_executor()), std::move(op));
    EXPECT_TRUE(eventually([&] { return ipc::testing::finished(out); }, limit)) << "an operation hung";
    if (!ipc::testing::finished(out) || !out->value) throw std::runtime_error("operation did not finish");
    return std::move(*out->value);
  }
  // Has no value to hand back, so a hang is only recorded as a failure and nothing is thrown here.
  // The destructor depends on that, as an exception leaving a destructor ends the whole program.
  void run(asio::awaitable<void> op) {
    auto out = ipc::testing::start(asio::any_io_executor(ctx_.get_executor()), std::move(op));
    EXPECT_TRUE(eventually([&] { return ipc::testing::finished(out); })) << "an operation hung";
  }

  // Actions check this flag for their precondition, not the bridge itself. A case can therefore
  // set it without any connection and see how an action behaves when flag and bridge disagree.
  void set_connected_flag(bool connected) { state_.ue_info->try_write().value()->connected = connected; }

  // Listens, starts editor-sim with `scenario`, accepts it and starts the connection's tasks.
  // An empty `scenario` plays editor-sim's built-in one.
  void connect(const std::string& scenario = kQuietScenario) {
    // Listening comes before editor-sim is started, so there is a socket for it to connect to.
    // listening_ is set as soon as that succeeds, so the destructor stops the server even when a
    // later step of connect() fails.
    auto listening = run(listen_on(state_.server));
    ASSERT_TRUE(listening.ok()) << listening.error().debug();
    listening_ = true;
    const std::string path = (dir_.root() / "scenario.json").string();
    // The stream is a temporary that closes at the end of this statement, so the scenario is
    // completely on disk before editor-sim is launched. For an empty scenario the file is still
    // written, but its path is not passed on.
    std::ofstream(path) << scenario;
    // Started without waiting, because the editor that will be accepted is only launched a few
    // lines below. Using run() here would block until its limit.
    auto accepted = ipc::testing::start(asio::any_io_executor(ctx_.get_executor()), accept_on(state_.server));
    std::vector<std::string> args{"--connect-timeout-ms", "10000"};
    if (!scenario.empty()) args.insert(args.end(), {"--scenario", path});
    sim_ = std::make_unique<SimProcess>(args);
    ASSERT_TRUE(eventually([&] { return ipc::testing::finished(accepted); }));
    ASSERT_TRUE(accepted->value && accepted->value->ok());
    run(start_tasks_on(state_.server));
    // The table of pending executions is fetched once and kept. Cases can then ask for its waiter
    // count without taking the server's mutex, which matters where they also check that this mutex
    // is free.
    pending_ = state_.server->try_lock().value()->pending_executions;
    set_connected_flag(true);
    // Returning only after editor-sim has reported this event means the new connection has already
    // carried a message to it before a case sends its first request.
    ASSERT_TRUE(sim_->wait_line([](const json::Value& l) {
      return l.value("received", "") == "Event" && l.value("event", "") == "VersionCheckResult";
    })) << "the version check is answered";
  }

  // From now on editor-sim answers `kind` with `reply` (the fields of a scenario reply).
  void reply(const std::string& kind, const std::string& with) {
    // The command is put together as text, so kind must need no JSON escaping and with must itself
    // be valid JSON. Waiting for the replySet line makes sure the new reply is in force before the
    // next action is sent.
    sim_->command(R"({"reply":")" + kind + R"(","with":)" + with + "}");
    ASSERT_TRUE(sim_->wait_line([&](const json::Value& l) { return l.value("replySet", "") == kind; }))
        << kind << " " << with;
  }

  // The fields of the next `kind` request editor-sim received.
  json::Value received(const std::string& kind) {
    // The predicate copies the data as a side effect when it matches. Lines that do not match are
    // passed over and lines already read do not come back, so several requests of one kind must be
    // read in the order they were sent. If none arrives, the failure is recorded and a default
    // Value is returned.
    json::Value data;
    const bool seen = sim_->wait_line([&](const json::Value& l) {
      if (l.value("received", "") != "Request" || l.value("request", "") != kind) return false;
      data = l["data"];
      return true;
    });
    EXPECT_TRUE(seen) << "no " << kind << " request";
    return data;
  }

  // Name and arguments are taken by value because the coroutine starts later, when the caller's
  // temporaries may be gone. It also reads app_ through the fixture, so the fixture must outlive
  // it.
  asio::awaitable<ActionOutcome> act_async(std::string name, ActionArgs args) {
    co_return co_await execute_action(app_, std::move(name), std::move(args));
  }
  // Discards the outcome, so that co_spawn can use a completion handler that takes nothing but an
  // exception_ptr.
  asio::awaitable<void> act_and_drop(std::string name, std::string args) {
    co_await execute_action(app_, std::move(name), action_args_from_json(json_of(args)));
  }
  ActionOutcome act(const std::string& name, const std::string& args) {
    return run(act_async(name, action_args_from_json(json_of(args))));
  }

  // The action run while reading the request editor-sim received: editor-sim prints every
  // request whole, and a long one fills its output pipe until somebody reads it.
  std::pair<ActionOutcome, json::Value> act_reading(const std::string& name, const std::string& args,
                                                    const std::string& kind) {
    // Only started here, not waited for. The request is read next, and the outcome is collected
    // after that.
    auto out = ipc::testing::start(asio::any_io_executor(ctx_.get_executor()),
                                   act_async(name, action_args_from_json(json_of(args))));
    json::Value sent = received(kind);
    EXPECT_TRUE(eventually([&] { return ipc::testing::finished(out); }));
    if (!out->value) throw std::runtime_error("the action did not finish");
    return {std::move(*out->value), std::move(sent)};
  }

  // Whether the server's mutex is free now.
  bool server_free() { return state_.server->try_lock().ok(); }

  // Keeps the breadcrumbs that begin with "action." and cuts each at its first colon, so that what
  // follows the name does not have to match. Error reports begin with "action: ", with a colon in
  // place of the dot, and are therefore left out.
  std::vector<std::string> timings() const {
    std::vector<std::string> out;
    for (const auto& b : crumbs_.breadcrumbs()) {
      if (b.rfind("action.", 0) == 0) out.push_back(b.substr(0, b.find(':')));
    }
    return out;
  }

  // Member order is part of the setup. The runtime folder is created before the server state and
  // removed after it, app_ is built from state_, and ctx_ comes before the guard and the threads
  // that use it.
  drovelith::testing::TempRuntimeDir dir_;
  RecordedBreadcrumbs crumbs_;
  app::SharedState state_ = app::SharedState::create();
  std::shared_ptr<app::RecordingAppHandle> app_ = std::make_shared<app::RecordingAppHandle>(state_);
  // The 2 is asio's concurrency hint and matches the two threads started in the constructor.
  asio::io_context ctx_{2};
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ctx_);
  std::vector<std::thread> threads_;
  std::unique_ptr<SimProcess> sim_;
  std::shared_ptr<ipc::PendingExecutions> pending_;  // the server's table, read without its mutex
  bool listening_ = false;
};

// Each editor action is called with "{}", which lacks its parameters, yet the error is the one
// about the connection. That shows the precondition is checked before the arguments.
TEST_F(ActionsOverSocket, WithoutAnEditorEveryEditorActionFailsItsPreconditionFirst) {
  std::vector<std::string> reports;
  for (std::string_view name : kEditorActions) {
    EXPECT_EQ(shown(act(std::string(name), "{}")),
              "error: Precondition failed for '" + std::string(name) + "': " + std::string(kEditorNotConnectedMessage));
    reports.push_back("action: ue_not_connected: " + std::string(name));
  }
  // show_blueprint succeeds with no editor and gives its arguments back as data. The next call
  // differs from a real action name only in its capitals and is unknown, so names are matched with
  // case. Unlike a refused precondition, an unknown action does leave a timing.
  EXPECT_EQ(shown(act("show_blueprint", R"({"nodes":[],"edges":[]})")),
            R"({"success":true,"data":{"nodes":[],"edges":[]}})");
  EXPECT_EQ(shown(act("Search_UE_Skills", "{}")), "error: Unknown action: Search_UE_Skills");
  reports.push_back("action: unknown_action: Search_UE_Skills");
  EXPECT_EQ(crumbs_.errors(), reports);
  EXPECT_EQ(timings(), (std::vector<std::string>{"action.show_blueprint", "action.Search_UE_Skills"}))
      << "a refused precondition records no timing";
}

// connect() is not called, so the server has not even begun to listen. With the flag set, the
// precondition passes and the failure comes from the bridge, whose own message is carried
// unchanged after "IPC error: ".
TEST_F(ActionsOverSocket, AFlagThatSaysConnectedOverAnIdleBridgeGivesTheBridgeError) {
  set_connected_flag(true);
  EXPECT_EQ(shown(act("search_node_templates", R"({"query":"print"})")),
            R"({"success":false,"error":"IPC error: 管道未连接"})");
  EXPECT_EQ(shown(act("execute_python", R"j({"code":"print(1)"})j")),
            R"({"success":false,"error":"IPC error: 管道未连接"})");
  // Two calls have failed by now but there is one report: the Python action reports a bridge
  // error, the search does not.
  EXPECT_EQ(crumbs_.errors(), std::vector<std::string>{"action: python_ipc_error: 管道未连接"});
  EXPECT_EQ(shown(act("search_node_templates", R"({"query":""})")),
            "error: Invalid parameter type for 'query': expected non-empty string")
      << "argument errors come after the precondition, before anything is sent";
}

// Uses editor-sim's built-in replies instead of the quiet scenario, so every action in the table
// must succeed without any reply() call.
TEST_F(ActionsOverSocket, EditorSimsOwnScenarioAnswersEveryToolAsThePluginDoes) {
  connect("");
  struct Case {
    const char* action;
    const char* args;
    const char* member;  // of the data, and its JSON
    // Holds JSON text, since it is compared with dump(). A string therefore keeps its quotes, as
    // in "done", and a number such as 1 has none.
    std::string value;
  } cases[] = {
      {"search_node_templates", R"({"query":"print"})", "count", "1"},
      {"search_blueprint_nodes", R"({"query":"location"})", "count", "1"},
      {"search_ue_skills", R"({"query":"actor"})", "count", "1"},
      {"load_skill_rules", R"({"modules":["actor_tools"]})", "count", "1"},
      {"execute_python", R"j({"code":"print('done')"})j", "output", R"("done")"},
      {"execute_ue_skill", R"({"module":"actor_tools","function":"spawn_actor"})", "result",
       R"({"status":"success","result":"done"})"},
      {"execute_cmd", R"({"cmd":"stat fps"})", "output", R"("done")"},
  };
  for (const Case& c : cases) {
    const ActionOutcome outcome = act(c.action, c.args);
    // Both levels are checked before data is read: first that there is a result at all, then that
    // it reports success.
    ASSERT_TRUE(outcome && outcome->success) << c.action << " " << shown(outcome);
    EXPECT_EQ(outcome->data->at(c.member).dump(), c.value) << c.action;
  }
  EXPECT_EQ(crumbs_.errors(), std::vector<std::string>{});
}

TEST_F(ActionsOverSocket, SearchRequestsCarryTheCheckedQueryAndLimit) {
  connect();
  // A reply stays set for its kind until it is replaced, so setting it once per kind serves every
  // case below.
  for (const char* kind : {"SearchNodeTemplates", "SearchBlueprintNodes", "SearchUESkills", "LoadSkillRules"}) {
    reply(kind, R"({"data":[{"name":"Print String"}]})");
  }
  // The rows cover how a limit is settled. For node templates a missing limit, 0 or -3 gives the
  // default 10, 500 is cut to 50, and 7.9 is truncated to 7. The skill search has a default of 5
  // and a maximum of 20. Module lists go out as given, duplicates and empty names included, and a
  // string holding a JSON array is decoded first.
  struct Case {
    const char* action;
    const char* args;
    const char* kind;
    const char* sent;
  } cases[] = {
      {"search_node_templates", R"({"query":"print"})", "SearchNodeTemplates", R"({"query":"print","limit":10})"},
      {"search_node_templates", R"({"query":"print","limit":0})", "SearchNodeTemplates", R"({"query":"print","limit":10})"},
      {"search_node_templates", R"({"query":"print","limit":-3})", "SearchNodeTemplates", R"({"query":"print","limit":10})"},
      {"search_node_templates", R"({"query":"print","limit":500})", "SearchNodeTemplates", R"({"query":"print","limit":50})"},
      {"search_node_templates", R"({"query":"print","limit":7.9})", "SearchNodeTemplates", R"({"query":"print","limit":7})"},
      {"search_blueprint_nodes", R"({"query":" ","limit":null})", "SearchBlueprintNodes", R"({"query":" ","limit":10})"},
      {"search_ue_skills", R"({"query":"light"})", "SearchUESkills", R"({"query":"light","limit":5})"},
      {"search_ue_skills", R"({"query":"light","limit":100})", "SearchUESkills", R"({"query":"light","limit":20})"},
      {"load_skill_rules", R"({"modules":["core","core",""]})", "LoadSkillRules", R"({"modules":["core","core",""]})"},
      {"load_skill_rules", R"({"modules":"[\"a\"]"})", "LoadSkillRules", R"({"modules":["a"]})"},
  };
  for (const Case& c : cases) {
    const ActionOutcome outcome = act(c.action, c.args);
    // Compares the whole request as text, so the order of its members is fixed as well as their
    // values. Reading it in each round also keeps the next round from matching an old request.
    EXPECT_EQ(received(c.kind).dump(), c.sent) << c.action << " " << c.args;
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    // Rules come back under "skills", while the three searches use "results". Both carry a count,
    // which is 1 for the one-element array set above.
    EXPECT_EQ(outcome->data->at(std::string(c.action) == "load_skill_rules" ? "skills" : "results").dump(),
              R"([{"name":"Print String"}])");
    EXPECT_EQ(outcome->data->at("count"), 1);
  }
  EXPECT_EQ(shown(act("search_ue_skills", R"({"query":"light"})")),
            R"({"success":true,"data":{"query":"light","limit":5,"count":1,"results":[{"name":"Print String"}]}})");
  received("SearchUESkills");
  // Argument errors send nothing: the next request editor-sim sees is the good one after them.
  EXPECT_EQ(shown(act("search_node_templates", R"({"query":"x","limit":"5"})")),
            "error: Invalid parameter type for 'limit': expected number");
  EXPECT_EQ(shown(act("load_skill_rules", R"({"modules":"[]"})")),
            "error: Invalid parameter type for 'modules': expected non-empty array");
  // Had the refused search with query "x" been sent, received() would return it first and the
  // comparison with this text would fail.
  const std::string big(33000, 'q');
  ASSERT_TRUE(act("search_node_templates", R"({"query":")" + big + R"("})"));
  EXPECT_EQ(received("SearchNodeTemplates")["query"], big) << "an oversized query goes out whole";
}

// Covers how a search reads the editor's reply. A missing data member counts as no results, an
// array is counted, and an object goes through whole with count 0, even when it looks like a
// success envelope. Plain text appears as raw_response with no count. An object with status
// "error" becomes "code: message", with UNKNOWN standing in when the error is a bare string.
TEST_F(ActionsOverSocket, SearchReplyShapes) {
  connect();
  struct Case {
    const char* reply;
    std::string result;
  } cases[] = {
      {R"({})", R"({"success":true,"data":{"query":"q","limit":10,"count":0,"results":[]}})"},
      {R"({"data":[1,2,3]})", R"({"success":true,"data":{"query":"q","limit":10,"count":3,"results":[1,2,3]}})"},
      {R"({"data":{"status":"success","data":[1]}})",
       R"({"success":true,"data":{"query":"q","limit":10,"count":0,"results":{"status":"success","data":[1]}}})"},
      {R"({"dataText":"three results"})",
       R"({"success":true,"data":{"query":"q","limit":10,"raw_response":"three results"}})"},
      {R"({"data":{"status":"error","error":{"code":"INDEX","message":"not ready"}}})",
       R"({"success":false,"error":"INDEX: not ready"})"},
      {R"({"data":{"status":"error","error":"index missing"}})", R"({"success":false,"error":"UNKNOWN: index missing"})"},
      {R"({"success":false,"error":"busy"})", R"({"success":false,"error":"busy"})"},
      {R"({"success":false})", R"({"success":false,"error":"Unknown error"})"},
  };
  for (const Case& c : cases) {
    reply("SearchNodeTemplates", c.reply);
    EXPECT_EQ(shown(act("search_node_templates", R"({"query":"q"})")), c.result) << c.reply;
  }
  // The byte ff can never occur in UTF-8, so decoding is sure to fail. The outcome is still a
  // result carrying an error, not an ActionError.
  reply("SearchNodeTemplates", R"({"dataHex":"ff00"})");
  const ActionOutcome undecodable = act("search_node_templates", R"({"query":"q"})");
  ASSERT_TRUE(undecodable);
  // rfind with position 0 tests for a prefix, so the decoder's own detail after it is left open.
  EXPECT_EQ(undecodable->error.value_or("").rfind("Failed to parse response: UTF-8 decode error: ", 0), 0u)
      << *undecodable->error;
  reply("LoadSkillRules", R"({"dataText":"rules"})");
  EXPECT_EQ(shown(act("load_skill_rules", R"({"modules":["core"]})")),
            R"({"success":true,"data":{"modules":["core"],"raw_response":"rules"}})");
  reply("LoadSkillRules", R"({})");
  EXPECT_EQ(shown(act("load_skill_rules", R"({"modules":["core"]})")),
            R"({"success":true,"data":{"modules":["core"],"count":0,"skills":[]}})");
  // Replies with "success":false and the undecodable one leave no report. Just the two with status
  // "error" in their data do.
  EXPECT_EQ(crumbs_.errors(), (std::vector<std::string>{"action: ue_response_error: INDEX: not ready",
                                                        "action: ue_response_error: UNKNOWN: index missing"}))
      << "searches report only error replies";
}

// Checks the three execution requests as they reach editor-sim. For Python a missing timeout
// becomes 30, 1000 is cut to 300 and 2.9 becomes 2, while a log level of "WARN" falls back to
// "error". Skill arguments travel as compact JSON text, "{}" when missing. A command without
// arguments sends null, and its timeout is not sent.
TEST_F(ActionsOverSocket, ExecutionRequestsCarryTheWrappedCodeAndTheArgumentTexts) {
  connect();
  reply("ExecutePythonCode", R"({"data":{"status":"success","output":""}})");
  reply("ExecutePythonModule", R"({"data":{"status":"success","output":1}})");
  reply("ExecuteCommand", R"({"data":{"status":"success","output":"ok"}})");
  struct Case {
    const char* action;
    const char* args;
    const char* kind;
    std::string sent;
  } cases[] = {
      {"execute_python", R"j({"code":"print(1)"})j", "ExecutePythonCode",
       R"({"code":")" + python_wrapper_script("print(1)") + R"(","timeout":30,"log_level":"error"})"},
      {"execute_python", R"({"code":"x","timeout":1000,"log_level":"info"})", "ExecutePythonCode",
       R"({"code":")" + python_wrapper_script("x") + R"(","timeout":300,"log_level":"info"})"},
      {"execute_python", R"({"code":"x","timeout":2.9,"log_level":"WARN"})", "ExecutePythonCode",
       R"({"code":")" + python_wrapper_script("x") + R"(","timeout":2,"log_level":"error"})"},
      {"execute_ue_skill", R"({"module":"actor_tools","function":"spawn"})", "ExecutePythonModule",
       R"({"module":"actor_tools","function":"spawn","args":"{}"})"},
      {"execute_ue_skill", R"({"module":"m","function":"f","args":"{ \"n\" : 2 }"})", "ExecutePythonModule",
       R"({"module":"m","function":"f","args":"{\"n\":2}"})"},
      {"execute_cmd", R"({"cmd":"stat fps"})", "ExecuteCommand", R"({"cmd":"stat fps","args":null})"},
      {"execute_cmd", R"({"cmd":"stat fps","args":"{}","timeout":9})", "ExecuteCommand",
       R"({"cmd":"stat fps","args":"{}"})"},
      {"execute_cmd", R"({"cmd":"open","args":{"level":"Main"}})", "ExecuteCommand",
       R"({"cmd":"open","args":"{\"level\":\"Main\"}"})"},
  };
  for (const Case& c : cases) {
    // Only asks that the call was not refused. What the result holds for each reply is covered by
    // the cases on reply shapes.
    ASSERT_TRUE(act(c.action, c.args)) << c.args;
    EXPECT_EQ(received(c.kind).dump(), c.sent) << c.args;
  }
  EXPECT_EQ(shown(act("execute_ue_skill", R"({"module":"m","function":"f","args":[1,2]})")),
            "error: Invalid parameter type for 'args': expected object or JSON object string (arrays not supported, "
            "use object for kwargs)");
  EXPECT_EQ(shown(act("execute_python", R"({"code":"x","timeout":"60"})")),
            "error: Invalid parameter type for 'timeout': expected number");
  // 1 << 20 is 1,048,576 characters, well over the usual 64 KiB of a Linux pipe. With act()
  // editor-sim would block while printing the request and could not answer, hence act_reading().
  const std::string big(1 << 20, 'x');
  auto [outcome, sent] = act_reading("execute_cmd", R"({"cmd":")" + big + R"("})", "ExecuteCommand");
  EXPECT_EQ(sent["cmd"], big) << "nothing sent for the refused calls; a long command whole";
  EXPECT_EQ(outcome->data->dump(), R"({"success":true,"cmd":")" + big + R"(","output":"ok"})");
  // Code whose script exceeds the bridge's frame never leaves: the bridge's error at once.
  const ActionOutcome huge = act("execute_python", R"({"code":")" + std::string(6800000, 'p') + R"("})");
  ASSERT_TRUE(huge);
  // Just the prefix is compared: it shows that the bridge failed to serialize the message, so the
  // failure is a result and not a refusal of the arguments.
  EXPECT_EQ(huge->error.value_or("").rfind("IPC error: 序列化错误: ", 0), 0u) << huge->error.value_or("");
  // The single report belongs to the oversized script. The two calls refused for their arguments
  // leave none.
  EXPECT_EQ(crumbs_.errors().size(), 1u);
}

// Each reply is given to all three execution actions, as they treat some shapes differently. A
// nested data object is unwrapped for all of them. For an unrecognized object or an array, the
// command action uses "result" instead of "output". It also gives an error text without the code
// prefix, and finds no text at all in a nested error, which yields "Unknown error".
TEST_F(ActionsOverSocket, ExecutionReplyShapes) {
  connect();
  struct Case {
    const char* reply;
    std::string python;  // data or error of execute_python {"code":"x"}
    std::string skill;   // execute_ue_skill {"module":"m","function":"f"}
    std::string cmd;     // execute_cmd {"cmd":"c"}
  } cases[] = {
      {R"({"data":{"status":"success","output":"hi"}})", R"({"success":true,"output":"hi"})",
       R"({"success":true,"module":"m","function":"f","result":"hi"})", R"({"success":true,"cmd":"c","output":"hi"})"},
      {R"({"data":{"data":{"status":"success"}}})", R"({"success":true,"output":null})",
       R"({"success":true,"module":"m","function":"f","result":null})", R"({"success":true,"cmd":"c","output":null})"},
      {R"({})", R"({"success":true,"output":null})", R"({"success":true,"module":"m","function":"f","result":null})",
       R"({"success":true,"cmd":"c","output":null})"},
      {R"({"dataText":"plain"})", R"({"success":true,"output":"plain"})",
       R"({"success":true,"module":"m","function":"f","result":"plain"})", R"({"success":true,"cmd":"c","output":"plain"})"},
      {R"({"data":{"status":"queued","n":1}})", R"({"success":true,"output":{"status":"queued","n":1}})",
       R"({"success":true,"module":"m","function":"f","result":{"status":"queued","n":1}})",
       R"({"success":true,"cmd":"c","result":{"status":"queued","n":1}})"},
      {R"({"data":[1]})", R"({"success":true,"output":[1]})", R"({"success":true,"module":"m","function":"f","result":[1]})",
       R"({"success":true,"cmd":"c","result":[1]})"},
      // Error replies: a failure with the editor's own text, never a success.
      {R"({"data":{"status":"error","error":"boom"}})", "UNKNOWN: boom", "UNKNOWN: boom", "boom"},
      {R"({"data":{"data":{"status":"error","code":"E","message":"m"}}})", "E: m", "E: m", "Unknown error"},
      {R"({"success":false,"error":"editor busy"})", "editor busy", "editor busy", "editor busy"},
      {R"({"data":{"status":"started"}})", std::string(kStartedWithoutIdText), std::string(kStartedWithoutIdText),
       std::string(kStartedWithoutIdText)},
  };
  for (const Case& c : cases) {
    for (const char* kind : {"ExecutePythonCode", "ExecutePythonModule", "ExecuteCommand"}) reply(kind, c.reply);
    // expected is a reference into c, so this array may not outlive the current round of the outer
    // loop.
    const struct {
      const char* action;
      const char* args;
      const std::string& expected;
    } runs[] = {{"execute_python", R"({"code":"x"})", c.python},
                {"execute_ue_skill", R"({"module":"m","function":"f"})", c.skill},
                {"execute_cmd", R"({"cmd":"c"})", c.cmd}};
    for (const auto& r : runs) {
      const auto before = std::chrono::steady_clock::now();
      const ActionOutcome outcome = act(r.action, r.args);
      ASSERT_TRUE(outcome) << outcome.error().to_string();
      // A success is compared by its data and a failure by its bare error text, which lets one
      // column of the table hold either.
      const std::string got = outcome->success ? outcome->data->dump() : *outcome->error;
      EXPECT_EQ(got, r.expected) << r.action << " " << c.reply;
      // Python's default limit is 30 s, so a shape wrongly taken for a started execution would
      // wait far beyond these 5 s.
      EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << "no reply shape waits for an execution";
      EXPECT_TRUE(server_free()) << r.action << " " << c.reply;
    }
  }
  // Reports follow the order of the calls. For "boom" and "E: m" the command action adds none, so
  // there are two each. "editor busy" is reported by all three, each under its own name, and a
  // start without an id by none, which makes seven.
  EXPECT_EQ(crumbs_.errors(), (std::vector<std::string>{
                                  "action: ue_response_error: UNKNOWN: boom",
                                  "action: ue_response_error: UNKNOWN: boom",
                                  "action: ue_response_error: E: m",
                                  "action: ue_response_error: E: m",
                                  "action: python_ue_error: editor busy",
                                  "action: skill_ue_error: m.f: editor busy",
                                  "action: cmd_ue_error: c: editor busy",
                              }));
}

// Here the reply merely says the execution has started, and the outcome comes from the later
// completion. Python and the command return the output as plain text, even if it holds JSON with
// an error status. The skill must output JSON: {"value":1} is decoded, "done" or an empty output
// gives INVALID_OUTPUT, and an error status turns into a failure.
TEST_F(ActionsOverSocket, CompletionsOfStartedExecutions) {
  connect();
  struct Case {
    const char* execution;  // the "execution" of the reply
    std::string python;
    std::string skill;
    std::string cmd;
  } cases[] = {
      {R"({"delayMs":20,"output":"done"})", R"({"success":true,"output":"done"})", "INVALID_OUTPUT: done",
       R"({"success":true,"cmd":"c","output":"done"})"},
      {R"({"delayMs":20,"output":"{\"value\":1}"})", R"({"success":true,"output":"{\"value\":1}"})",
       R"({"success":true,"module":"m","function":"f","result":{"value":1}})",
       R"({"success":true,"cmd":"c","output":"{\"value\":1}"})"},
      {R"({"output":"{\"status\":\"error\",\"code\":\"E\",\"message\":\"m\"}"})",
       R"({"success":true,"output":"{\"status\":\"error\",\"code\":\"E\",\"message\":\"m\"}"})", "E: m",
       R"({"success":true,"cmd":"c","output":"{\"status\":\"error\",\"code\":\"E\",\"message\":\"m\"}"})"},
      {R"({"delayMs":20})", R"({"success":true,"output":""})", "INVALID_OUTPUT: ", R"({"success":true,"cmd":"c","output":""})"},
      {R"({"success":false,"error":"Traceback"})", "Traceback", "Traceback", "Traceback"},
      {R"({"success":false})", "Unknown error", "Unknown error", "Unknown error"},
  };
  for (const Case& c : cases) {
    // Splices the id into the case's own object: substr(1) drops its opening brace, so
    // {"delayMs":20} becomes {"executionId":"run-1","delayMs":20}. All runs use the same id, so a
    // completion left over from one could be taken for that of the next.
    const std::string with = std::string(R"({"data":{"data":{"status":"started","execution_id":"run-1"}},"execution":)") +
                             R"({"executionId":"run-1",)" + std::string(c.execution).substr(1) + "}";
    for (const char* kind : {"ExecutePythonCode", "ExecutePythonModule", "ExecuteCommand"}) reply(kind, with);
    // The first character of the expected text decides the form: an opening brace means data of a
    // success, anything else an error message. The column may therefore not be empty, and an error
    // text must need no JSON escaping.
    EXPECT_EQ(shown(act("execute_python", R"({"code":"x"})")),
              c.python.front() == '{' ? R"({"success":true,"data":)" + c.python + "}"
                                      : R"({"success":false,"error":")" + c.python + R"("})")
        << c.execution;
    EXPECT_EQ(shown(act("execute_ue_skill", R"({"module":"m","function":"f"})")),
              c.skill.front() == '{' ? R"({"success":true,"data":)" + c.skill + "}"
                                     : R"({"success":false,"error":")" + c.skill + R"("})")
        << c.execution;
    EXPECT_EQ(shown(act("execute_cmd", R"({"cmd":"c"})")),
              c.cmd.front() == '{' ? R"({"success":true,"data":)" + c.cmd + "}"
                                   : R"({"success":false,"error":")" + c.cmd + R"("})")
        << c.execution;
  }
  // Nine reports in call order. The skill alone reports the first, third and fourth case, the
  // second has no failure, and the last two cases fail for all three actions.
  EXPECT_EQ(crumbs_.errors(), (std::vector<std::string>{
                                  "action: skill_invalid_output: m.f",
                                  "action: ue_response_error: E: m",
                                  "action: skill_invalid_output: m.f",
                                  "action: python_execute_error: Traceback",
                                  "action: skill_execute_error: m.f: Traceback",
                                  "action: cmd_execute_error: c: Traceback",
                                  "action: python_execute_error: Unknown error",
                                  "action: skill_execute_error: m.f: Unknown error",
                                  "action: cmd_execute_error: c: Unknown error",
                              }));
}

TEST_F(ActionsOverSocket, PythonWaitsForAResultBeforeOrAfterTheReplyAndGivesUpAtItsLimit) {
  connect();
  // The completion arrives before the reply: the bridge keeps it until the wait asks.
  reply("ExecutePythonCode", R"({"execution":{"executionId":"early","beforeReply":true,"output":"first"}})");
  EXPECT_EQ(shown(act("execute_python", R"({"code":"x"})")), R"({"success":true,"data":{"success":true,"output":"first"}})");
  // After the reply, while the action waits; the wait does not hold the server's mutex.
  reply("ExecutePythonCode", R"({"execution":{"executionId":"late","delayMs":1000,"output":"second"}})");
  reply("SearchNodeTemplates", R"({"data":[]})");
  auto python = ipc::testing::start(asio::any_io_executor(ctx_.get_executor()),
                                    act_async("execute_python", action_args_from_json(json_of(R"({"code":"x"})"))));
  // First the request must have reached editor-sim, then the table must show a waiter. Only from
  // then on is the search sure to run during the wait and not before it.
  received("ExecutePythonCode");
  ASSERT_TRUE(eventually([&] { return run(pending_->waiter_count()) == 1; })) << "the action waits for the id";
  auto search = ipc::testing::start(asio::any_io_executor(ctx_.get_executor()),
                                    act_async("search_node_templates", action_args_from_json(json_of(R"({"query":"q"})"))));
  ASSERT_TRUE(eventually([&] { return ipc::testing::finished(search); }));
  // The completion is delayed by 1000 ms, which leaves the search that long to finish first. If
  // the wait held the server's mutex, the search could not get through until Python was done.
  EXPECT_FALSE(ipc::testing::finished(python)) << "the search went through while the Python wait went on";
  ASSERT_TRUE(eventually([&] { return ipc::testing::finished(python); }));
  EXPECT_EQ(shown(*python->value), R"({"success":true,"data":{"success":true,"output":"second"}})");
  ASSERT_TRUE(*search->value);
  // Never: the wait ends at the action's limit (1 s here) with the bridge's timeout.
  reply("ExecutePythonCode", R"({"data":{"status":"started","execution_id":"never"}})");
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(shown(act("execute_python", R"({"code":"x","timeout":1})")),
            R"({"success":false,"error":"Waiting for Python result failed: 接收超时"})");
  // The lower bound shows that the action really waited out its limit of 1 s and did not fail
  // early.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_EQ(crumbs_.errors(), std::vector<std::string>{"action: python_wait_error: 接收超时"});
  EXPECT_TRUE(server_free());
}

TEST_F(ActionsOverSocket, AnAbandonedWaitReleasesTheServer) {
  connect();
  reply("ExecutePythonCode", R"({"data":{"status":"started","execution_id":"forever"}})");
  // Both objects are shared because they are used from the io threads. The handler posted below
  // keeps the signal alive until it has been emitted, and the completion handler keeps its own
  // hold on the flag, so neither depends on this function's locals.
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  // A cancellation slot may only be used from the task's own strand: the task installs a handler
  // in it at every wait, so an emit from another runtime thread would race with that.
  auto strand = asio::make_strand(ctx_);
  asio::co_spawn(strand, act_and_drop("execute_python", R"({"code":"x","timeout":300})"),
                 asio::bind_cancellation_slot(signal->slot(), [done](std::exception_ptr) { done->store(true); }));
  // Cancelling earlier could hit the action while it is still sending its request. One waiter in
  // the table means it has reached the wait this case is about.
  ASSERT_TRUE(eventually([&] { return run(pending_->waiter_count()) == 1; }));
  EXPECT_TRUE(server_free()) << "the wait does not hold the server";
  // Emitted on the task's strand, as the dropped run's stream would.
  asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
  // The action's own limit is 300 s, so an end within 5 s can only come from the cancellation.
  ASSERT_TRUE(eventually([&] { return done->load(); }, 5s)) << "the wait ends when its caller goes";
  EXPECT_TRUE(server_free());
  reply("SearchNodeTemplates", R"({"data":[]})");
  EXPECT_TRUE(act("search_node_templates", R"({"query":"q"})")) << "the bridge serves the next caller";
}

TEST_F(ActionsOverSocket, AnEditorThatGoesAwayMidWaitEndsTheWaitWithTheLostConnection) {
  connect();
  // The disconnect is set to come with the reply while the completion is still 100 ms away, so the
  // skill is left waiting for an id that can no longer be completed.
  reply("ExecutePythonModule", R"({"execution":{"executionId":"gone","delayMs":100},"disconnect":true})");
  EXPECT_EQ(shown(act("execute_ue_skill", R"({"module":"m","function":"f"})")),
            R"({"success":false,"error":"CONNECTION_LOST"})");
  EXPECT_EQ(crumbs_.errors(), std::vector<std::string>{"action: skill_execute_error: m.f: CONNECTION_LOST"});
  EXPECT_EQ(sim_->exit_code(), 0);
  // The connected flag is still set after the loss, so this call passes its precondition and gets
  // the bridge's error instead.
  EXPECT_EQ(shown(act("execute_cmd", R"({"cmd":"c"})")), R"({"success":false,"error":"IPC error: 管道未连接"})");
}

// Posts `body` to the service's /copilot and gives the data texts of the event stream it answers.
std::vector<std::string> chat_events(std::uint16_t port, const std::string& body) {
  // All calls on this socket are synchronous, so the context is never run. It is separate from the
  // fixture's context, whose threads have to serve the request meanwhile.
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  drovelith::testing::connect_loopback(s, port);
  asio::write(s, asio::buffer("POST /copilot HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body));
  boost::beast::flat_buffer buffer;
  boost::beast::http::response<boost::beast::http::string_body> res;
  // Returns only when the whole response has been read, which for an event stream means the run is
  // over. The events are thus checked afterwards as one list, not as they arrive.
  boost::beast::http::read(s, buffer, res);
  EXPECT_EQ(res.result_int(), 200u);
  std::vector<std::string> out;
  std::istringstream lines(res.body());
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("data: ", 0) == 0) out.push_back(line.substr(6));
  }
  return out;
}

// A whole chat through the copilot service: a scripted provider thinks, writes, asks for one
// editor command, which goes over the bridge to editor-sim, and answers once it has the result.
TEST_F(ActionsOverSocket, AChatRunCarriesItsToolCallToTheEditorWithTheGoldenEventList) {
  connect("");
  // Both parameters are inserted as raw JSON, so a finish reason has to bring its own quotes, as
  // in "\"stop\"", while the default null must stay bare.
  auto chunk = [](const std::string& delta, const std::string& finish = "null") {
    return "data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":" + delta +
           ",\"finish_reason\":" + finish + "}]}\n\n";
  };
  // The tool call comes in two pieces joined by index 0: the first brings the id and name with
  // empty arguments, the second the arguments text. The service has to put them together before it
  // can run the command.
  const std::string first =
      chunk(R"({"role":"assistant","reasoning_content":"要看帧率"})") + chunk(R"({"content":"打开统计"})") +
      chunk(R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"execute_cmd","arguments":""}}]})") +
      chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"cmd\":\"stat fps\"}"}}]})") +
      chunk("{}", "\"tool_calls\"") + "data: [DONE]\n\n";
  const std::string second = chunk(R"({"content":"已打开"})") + chunk("{}", "\"stop\"") + "data: [DONE]\n\n";
  // The mutex guards the call counter, as the handler is run by the provider's server and not by
  // this function. The first request gets the tool call, every later one the closing text.
  std::mutex mu;
  int calls = 0;
  drovelith::testing::LoopbackHttpServer provider([&](const drovelith::testing::RecordedRequest&) {
    std::lock_guard lk(mu);
    return drovelith::testing::sse_response(drovelith::testing::split_lines(calls++ == 0 ? first : second));
  });
  drovelith::testing::TempConfiguration config;
  ASSERT_TRUE(config.put_settings(R"({"agent":{"chatMode":"autoEdit"}})"));  // the call runs at once
  LLMModelConfig model;
  model.provider = "custom";
  model.model = "m";
  model.api_key = "sk-test";
  model.base_url = provider.base_url() + "/v1";
  ASSERT_TRUE(config.manager()->add_model(model).ok());
  CopilotServerOptions options;
  options.config = config.manager();
  auto started = run(start_copilot_server(app_, std::move(options)));
  ASSERT_TRUE(started.ok()) << started.error();
  std::shared_ptr<CopilotServer> service = *started;
  // Closes the service on every way out, including an ASSERT that returns early. Being declared
  // after the provider and the configuration, it runs before they are destroyed.
  struct Closer {
    std::shared_ptr<CopilotServer> service;
    ~Closer() { service->close(); }
  } closer{service};

  const auto data = chat_events(service->port(), R"({"messages":[{"role":"user","content":"看帧率"}],"threadId":"t-9"})");
  EXPECT_EQ(received("ExecuteCommand").dump(), R"({"cmd":"stat fps","args":null})");

  // The ids the run made are checked for their links, then replaced, so the whole list compares.
  ASSERT_GE(data.size(), 16u);
  std::vector<json::Value> events;
  for (const auto& d : data) events.push_back(json_of(d));
  // The indexes follow the golden list below: 0 starts the run, 1 the reasoning and 6 the first
  // text, 11 is the tool result and 13 starts the second text. An event added or removed before
  // one of them shifts these numbers too.
  const std::string run_id = events[0]["runId"];
  const std::string reasoning_id = events[1]["messageId"];
  const std::string first_message = events[6]["messageId"];
  const std::string result_id = events[11]["messageId"];
  const std::string last_message = events[13]["messageId"];
  EXPECT_NE(first_message, last_message);
  std::string golden_text;
  for (const auto& d : data) golden_text += d + "\n";
  for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{
           {run_id, "RUN"}, {reasoning_id, "R"}, {first_message, "M1"}, {result_id, "TR"}, {last_message, "M2"}}) {
    // 36 is the length of a UUID in text form. The check also protects the loop below: an empty id
    // would be found at position 0 again and again, and the replacing would never end.
    ASSERT_EQ(id.size(), 36u) << golden_text;
    for (std::size_t at; (at = golden_text.find(id)) != std::string::npos;) golden_text.replace(at, id.size(), name);
  }
  // The backslashes are part of the expected text, because the result travels as a JSON string
  // inside the event's JSON.
  const std::string result = R"({\"success\":true,\"data\":{\"success\":true,\"cmd\":\"stat fps\",\"output\":\"done\"}})";
  EXPECT_EQ(golden_text,
            R"({"type":"RUN_STARTED","threadId":"t-9","runId":"RUN"}
{"type":"REASONING_START","messageId":"R"}
{"type":"REASONING_MESSAGE_START","messageId":"R","role":"reasoning"}
{"type":"REASONING_MESSAGE_CONTENT","messageId":"R","delta":"要看帧率"}
{"type":"REASONING_MESSAGE_END","messageId":"R"}
{"type":"REASONING_END","messageId":"R"}
{"type":"TEXT_MESSAGE_START","messageId":"M1","role":"assistant"}
{"type":"TEXT_MESSAGE_CONTENT","messageId":"M1","delta":"打开统计"}
{"type":"TEXT_MESSAGE_END","messageId":"M1"}
{"type":"TOOL_CALL_START","toolCallId":"call_1","toolCallName":"execute_cmd","parentMessageId":"M1"}
{"type":"TOOL_CALL_ARGS","toolCallId":"call_1","delta":"{\"cmd\":\"stat fps\"}"}
{"type":"TOOL_CALL_RESULT","messageId":"TR","toolCallId":"call_1","content":")" + result + R"(","role":"tool"}
{"type":"TOOL_CALL_END","toolCallId":"call_1"}
{"type":"TEXT_MESSAGE_START","messageId":"M2","role":"assistant"}
{"type":"TEXT_MESSAGE_CONTENT","messageId":"M2","delta":"已打开"}
{"type":"TEXT_MESSAGE_END","messageId":"M2"}
{"type":"RUN_FINISHED","threadId":"t-9","runId":"RUN"}
)");

  // The second model call sees the call and the editor's answer.
  auto requests = provider.requests();
  ASSERT_EQ(requests.size(), 2u);
  const json::Value messages = json_of(requests[1].body)["messages"];
  ASSERT_GE(messages.size(), 2u);
  // The last two messages are the assistant's call and the tool's answer to it. The arguments must
  // be the joined text of both pieces, and the answer the same text the event stream carried.
  EXPECT_EQ(messages[messages.size() - 2]["tool_calls"][0]["function"]["arguments"], R"({"cmd":"stat fps"})");
  EXPECT_EQ(messages[messages.size() - 1]["role"], "tool");
  EXPECT_EQ(messages[messages.size() - 1]["content"], events[11]["content"]);
}


// The copilot service against a provider at `base_url` (a custom chat-completions model) on the
// fixture's bridge; closed when the returned handle goes.
struct ChatService {
  // Declared before the service, so the configuration folder goes after it. The destructor body
  // runs before either member is destroyed, which means the service is closed while its
  // configuration still exists.
  drovelith::testing::TempConfiguration config;
  std::shared_ptr<CopilotServer> service;
  ~ChatService() {
    if (service) service->close();
  }
};

// Adds a ready copilot service to the bridge fixture. A case calls connect() first, then creates
// its provider and after it the service from serve(). In that order the service is closed before
// its provider goes, and both are gone before the fixture stops the bridge.
class ChatsOverSocket : public ActionsOverSocket {
 protected:
  // `mode`: the chat mode of the agent settings; the soak has no one to approve its calls.
  std::unique_ptr<ChatService> serve(const std::string& base_url, const std::string& mode = "autoEdit") {
    auto out = std::make_unique<ChatService>();
    EXPECT_TRUE(out->config.put_settings(R"({"agent":{"chatMode":")" + mode + R"("}})"));
    LLMModelConfig model;
    model.provider = "custom";
    model.model = "m";
    model.api_key = "sk-test";
    model.base_url = base_url;
    EXPECT_TRUE(out->config.manager()->add_model(model).ok());
    CopilotServerOptions options;
    options.config = out->config.manager();
    auto started = run(start_copilot_server(app_, std::move(options)));
    EXPECT_TRUE(started.ok()) << started.error();
    // If the start failed, service stays null and the failure is already recorded. Callers check
    // it before they ask for the port.
    if (started.ok()) out->service = *started;
    return out;
  }
};

// Hundreds of whole chats, one after the other and then many at once, each through the provider,
// the service and the bridge to editor-sim and back: none hangs, every one ends with RUN_FINISHED.
TEST_F(ChatsOverSocket, ManyChatsOneAfterAnotherAndAtOnceAllFinish) {
  connect("");
  drovelith::testing::LoopbackHttpServer provider(drovelith::testing::tool_then_text_provider());
  auto chats = serve(provider.base_url() + "/v1");
  ASSERT_TRUE(chats->service);
  const std::uint16_t port = chats->service->port();
#ifdef _WIN32
  // Under wine each accepted connection's owner check reads a TCP table that costs a scan of every
  // process's descriptors per open connection, about a second with fifty open: fewer at once, and
  // fewer in turn for the Windows phase's time.
  constexpr std::size_t kInTurn = 100, kAtOnce = 10;
#else
  constexpr std::size_t kInTurn = 300, kAtOnce = 50;
#endif
  // Runs on a thread of its own, so that this one is free to keep reading editor-sim's output
  // until the future is ready.
  auto soak = std::async(std::launch::async, [port] { return drovelith::testing::run_soak(port, kInTurn, kAtOnce, 10s); });
  // editor-sim prints every request; its output is read meanwhile so that it never blocks.
  while (soak.wait_for(0ms) != std::future_status::ready) sim_->wait_line([](const json::Value&) { return false; }, 20ms);
  const auto figures = soak.get();
  EXPECT_EQ(figures.chats, kInTurn + kAtOnce);
  EXPECT_EQ(figures.hangs, 0u);
  EXPECT_EQ(figures.failures, std::vector<std::string>{});
  EXPECT_EQ(figures.finished, kInTurn + kAtOnce);
  // Each chat asks the model once for the tool call and once for the closing text, so 300 + 50
  // chats make 700 requests, and the smaller Windows figures 220.
  EXPECT_EQ(provider.requests().size(), 2 * (kInTurn + kAtOnce)) << "two model calls per chat";
  EXPECT_TRUE(server_free());
}

// Posts the user's decision on the one call waiting at the service's desk (waiting for it first).
int decide_waiting(CopilotServer& service, const std::string& decision) {
  std::vector<ApprovalRequest> waiting;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while ((waiting = service.state().approvals->waiting()).empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  // 0 is no HTTP status, so a caller expecting 200 also fails when the wait ran out or when more
  // than one call is waiting and the decision would be ambiguous.
  if (waiting.size() != 1) return 0;
  // The decision must name the waiting call by thread, run and tool call. All three are taken from
  // the desk itself, since the run id is made by the service.
  const json::Value body{{"threadId", waiting[0].thread_id}, {"runId", waiting[0].run_id},
                         {"toolCallId", waiting[0].tool_call_id}, {"decision", decision}};
  const std::string text = body.dump();
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  drovelith::testing::connect_loopback(s, service.port());
  asio::write(s, asio::buffer("POST /copilot/approve HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(text.size()) + "\r\n\r\n" + text));
  boost::beast::flat_buffer buffer;
  boost::beast::http::response<boost::beast::http::string_body> res;
  boost::beast::http::read(s, buffer, res);
  return static_cast<int>(res.result_int());
}

// In "Ask before edit" the model's Python waits for the user: allowed, it reaches editor-sim;
// denied, editor-sim hears nothing and the run still finishes.
TEST_F(ChatsOverSocket, AnAllowedPythonCallReachesTheEditorAndADeniedOneDoesNot) {
  connect("");
  reply("ExecutePythonCode", R"({"data":{"status":"success","output":"spawned"}})");
  auto scripted = drovelith::testing::tool_then_text_provider();
  drovelith::testing::LoopbackHttpServer provider([&](const drovelith::testing::RecordedRequest& r) {
    // A request that already holds a tool message is the second model call of a chat and gets the
    // closing text. Every other one gets the Python call, so both chats of the loop start the same
    // way. The search depends on the body being written without spaces after the colon.
    if (r.body.find(R"("role":"tool")") != std::string::npos) return scripted(r);
    const std::string body =
        R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"py","type":"function","function":{"name":"execute_python","arguments":"{\"code\":\"spawn()\"}"}}]},"finish_reason":"tool_calls"}]})"
        "\n\ndata: [DONE]\n\n";
    return drovelith::testing::sse_response(drovelith::testing::split_lines(body));
  });
  auto chats = serve(provider.base_url() + "/v1", "askBeforeEdit");
  ASSERT_TRUE(chats->service);
  const std::uint16_t port = chats->service->port();
  for (const std::string decision : {"allow_once", "deny"}) {
    SCOPED_TRACE(decision);
    // Posted from another thread, because the stream does not end until the decision below has
    // been made. Doing both on one thread would leave the chat waiting for an answer nobody gives.
    auto chat = std::async(std::launch::async, [&] { return drovelith::testing::post_chat(port, drovelith::testing::chat_body(0), 20s); });
    EXPECT_EQ(decide_waiting(*chats->service, decision), 200);
    const auto result = chat.get();
    EXPECT_TRUE(result.finished()) << result.types.size();
    // Checked after the chat has ended. That nothing arrived can only be shown by waiting a while,
    // so a denied call gets 300 ms, while an allowed one may take up to 10 s and normally returns
    // at once.
    const bool reached = sim_->wait_line([](const json::Value& l) {
      return l.value("received", "") == "Request" && l.value("request", "") == "ExecutePythonCode";
    }, decision == "deny" ? 300ms : 10s);
    EXPECT_EQ(reached, decision != "deny");
  }
  // The entries are read back from the configuration folder, so the log is flushed first to have
  // both of them there.
  chats->service->state().audit->flush();
  const auto entries = read_recent_audit(chats->config.manager()->config_dir());
  ASSERT_EQ(entries.size(), 2u);
  // The newest entry comes first: the denied call was the second of the loop and is at index 0. A
  // denied call is logged too, not just one that ran.
  EXPECT_EQ(entries[0]["outcome"], "denied");
  EXPECT_EQ(entries[1]["outcome"], "success");
  EXPECT_EQ(entries[1]["args"], json::Value({{"code", "spawn()"}}));
}

// Stop while a tool waits for the editor (a Python run that never completes): the wait is
// abandoned at once, the bridge stays free, and the next chat goes through the editor.
TEST_F(ChatsOverSocket, StopDuringAToolWaitEndsTheRunAtOnceAndTheNextRunWorks) {
  connect("");
  reply("ExecutePythonCode", R"({"data":{"status":"started","execution_id":"forever"}})");
  // Atomic because the provider's server runs the handler. exchange(false) returns true just once,
  // so the first request gets the Python call and all later ones the scripted provider.
  std::atomic<bool> python_first{true};
  auto scripted = drovelith::testing::tool_then_text_provider();
  drovelith::testing::LoopbackHttpServer provider([&](const drovelith::testing::RecordedRequest& r) {
    if (!python_first.exchange(false)) return scripted(r);
    const std::string body =
        R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"py","type":"function","function":{"name":"execute_python","arguments":"{\"code\":\"x\",\"timeout\":300}"}}]},"finish_reason":"tool_calls"}]})"
        "\n\ndata: [DONE]\n\n";
    return drovelith::testing::sse_response(drovelith::testing::split_lines(body));
  });
  auto chats = serve(provider.base_url() + "/v1");
  ASSERT_TRUE(chats->service);
  const std::uint16_t port = chats->service->port();
  auto stopped = std::async(std::launch::async, [&] { return drovelith::testing::post_chat(port, drovelith::testing::chat_body(0), 20s); });
  // Together with the waiter count below, this makes sure the run is stopped in the middle of the
  // wait and not while the model is answering or the request is being sent.
  received("ExecutePythonCode");
  ASSERT_TRUE(eventually([&] { return run(pending_->waiter_count()) == 1; })) << "the run waits for the result";
  EXPECT_TRUE(server_free()) << "the wait does not hold the bridge";
  const auto before = std::chrono::steady_clock::now();
  run(cancel_handler(chats->service->state()));
  const auto result = stopped.get();
  const auto took = std::chrono::steady_clock::now() - before;
  // The time runs from the stop until the client has read the end of its stream. The Python call
  // had a limit of 300 s, so 200 ms leaves no room for the wait to end by itself.
  EXPECT_LT(took, 200ms);
  // The abandoned call is closed with TOOL_CALL_END but has no TOOL_CALL_RESULT, and the run ends
  // with RUN_ERROR in place of RUN_FINISHED.
  EXPECT_EQ(result.types, (std::vector<std::string>{"RUN_STARTED", "TOOL_CALL_START", "TOOL_CALL_ARGS", "TOOL_CALL_END",
                                                    "RUN_ERROR"}));
  EXPECT_EQ(result.error_code, "cancelled");
  EXPECT_TRUE(server_free());
  const auto next = drovelith::testing::post_chat(port, drovelith::testing::chat_body(1), 10s);
  EXPECT_TRUE(next.finished()) << next.types.size();
  // The command of the second chat reaching editor-sim shows that the stopped run left the bridge
  // connected and its mutex released.
  EXPECT_EQ(received("ExecuteCommand").dump(), R"({"cmd":"stat fps","args":null})");
}

}  // namespace
}  // namespace drovelith::copilot
