// The connection and context commands against an in-process editor, with a manual clock for their
// time limits: every result form and every rejection text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/commands/connection.hpp"
#include "app/commands/ue_context.hpp"
#include "app/session/connection_status.hpp"
#include "drovelith/ipc/bridge_json.hpp"
#include "tests/support/session_test_support.hpp"

namespace drovelith::app {
namespace {

using namespace std::chrono_literals;
using namespace testing;


// The int parameter is handed to run_scenario and takes its values from kThreadCounts. The clock
// is a fixture member because each Rig is built on it inside the test body, so it outlives them,
// and every test starts with a new one.
class CommandsTest : public ::testing::TestWithParam<int> {
 protected:
  ManualSteadyClock clock_;
};

// Folds both outcomes into one string, so a single comparison checks the kind of result as well as
// its content. No JSON text starts with "error: ", so a success cannot be mistaken for a
// rejection.
std::string result_text(const CommandResult& r) { return r.ok() ? r.value().dump() : "error: " + r.error(); }

TEST_P(CommandsTest, ConnectionStatusIsTheStoredRecord) {
  run_scenario(GetParam(), [&](asio::any_io_executor) -> asio::awaitable<void> {
    Rig rig(clock_);
    auto fresh = co_await get_ue_connection_status(rig.state.ue_info);
    EXPECT_EQ(result_text(fresh), R"({"connected":false,"version":null,"projectName":null})");
    rig.set_ue_info(UEConnectionInfo{true, "5.4.4", "Demo"});
    auto stored = co_await get_ue_connection_status(rig.state.ue_info);
    EXPECT_EQ(result_text(stored), R"({"connected":true,"version":"5.4.4","projectName":"Demo"})");
    // Neither read may emit an event; the query only reports what is stored.
    EXPECT_EQ(rig.app->event_count(), 0u);
  });
}

TEST_P(CommandsTest, ServerStatusReportsTheConnectedFlagAndTheFixedPipeTexts) {
  run_scenario(GetParam(), [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(clock_);
    auto idle = co_await get_ipc_server_status(rig.state.server);
    EXPECT_EQ(result_text(idle),
              R"({"running":false,"connected":false,"pipe_name":"drovelith_bridge","pipe_full_path":"\\\\.\\pipe\\drovelith_bridge"})");
    // The comparison above sees the JSON text, where each backslash is escaped. This one checks
    // the decoded value, \\.\pipe\drovelith_bridge.
    EXPECT_EQ(idle->at("pipe_full_path").get<std::string>(), "\\\\.\\pipe\\drovelith_bridge");
    // Only this flag changes between the two expected results, so both `running` and `connected`
    // are shown to follow it.
    rig.server().connected->store(true);
    // It waits behind another holder of the server's mutex.
    auto held = rig.state.server->try_lock();
    CO_ASSERT_TRUE(held.ok());
    auto op = start(ex, get_ipc_server_status(rig.state.server));
    // Waiting for the queue entry proves that the command has reached the mutex. Without it, the
    // unfinished check below could pass merely because the command had not started yet.
    co_await until([&] { return rig.state.server->waiter_count() == 1; }, "the command to wait");
    EXPECT_FALSE(finished(op));
    held->unlock();
    co_await until_done(op);
    EXPECT_EQ(result_text(*op->value),
              R"({"running":true,"connected":true,"pipe_name":"drovelith_bridge","pipe_full_path":"\\\\.\\pipe\\drovelith_bridge"})");
  });
}

TEST_P(CommandsTest, CopilotPortIsNullUntilBound) {
  run_scenario(GetParam(), [&](asio::any_io_executor) -> asio::awaitable<void> {
    Rig rig(clock_);
    EXPECT_EQ(result_text(co_await get_copilot_server_port(rig.state.copilot_port)), "null");
    {
      // The write guard lives only in this block, so the port is unlocked again before the second
      // query reads it.
      auto port = rig.state.copilot_port->try_write();
      CO_ASSERT_TRUE(port.ok());
      **port = 51234;
    }
    EXPECT_EQ(result_text(co_await get_copilot_server_port(rig.state.copilot_port)), "51234");
  });
}

// ---------------------------------------------------------------------------------------------
// get_ue_context

struct ContextCase {
  // Becomes part of the generated test name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  // This flag and the two optionals after it are handed to answer_all as the editor's scripted
  // reply.
  bool success;
  std::optional<std::string> data;
  std::optional<std::string> error;
  std::string result;  // the result's JSON, or "error: " and the rejection
};

// A fixture of its own, because each test here is parameterised by a thread count together with a
// table row, which CommandsTest's plain int cannot carry.
class ContextCommand : public ::testing::TestWithParam<std::tuple<int, ContextCase>> {
 protected:
  ManualSteadyClock clock_;
};

// Lays the given members over the default context, so a case names only the fields that differ
// from it. The overlay is shallow: a nested object replaces the default one whole. A misspelt key
// would be added as an extra member and make the comparison fail.
std::string with_defaults(const std::string& overrides) {
  json::Value v = EditorContext{}.to_json();
  const json::Value o = json::parse(overrides).value();
  for (const auto& [k, val] : o.items()) v[k] = val;
  return v.dump();
}

// The reply fields go to the scripted editor exactly as the table has them, so the expected string
// covers the whole way from reply to result. The event count shows that the command answers its
// caller without emitting anything.
TEST_P(ContextCommand, AnswersTheFullFormContextOrRejects) {
  const auto& [threads, c] = GetParam();
  run_scenario(threads, [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(clock_);
    rig.connect_editor(ex, answer_all(c.success, c.data, c.error));
    auto r = co_await get_ue_context(rig.state.server);
    EXPECT_EQ(result_text(r), c.result);
    EXPECT_EQ(rig.app->event_count(), 0u);
  });
}

// Several rows pin down how counts and primaries are derived. The list ["Cube","Light"] yields
// count 2 and primary "Cube", and ["","B"] yields count 2 with the empty first element kept as
// primary. A bare count of 3 with an empty primaryActor leaves the primary at its default instead.
// A node without an id is dropped while its count stays. The parse error text is taken from the
// parser at run time, so the row does not depend on its wording.
const ContextCase kContextCases[] = {
    {"data_null_is_the_default_context", true, R"({"status":"ok","data":null})", std::nullopt,
     EditorContext{}.to_json().dump()},
    {"object_without_data", true, R"({"editorMode":"Level","selectedActors":["Cube","Light"]})", std::nullopt,
     with_defaults(R"({"editorMode":"Level","selectedActorCount":2,"primaryActor":"Cube"})")},
    {"count_with_empty_primary", true, R"({"selectedActorCount":3,"primaryActor":""})", std::nullopt,
     with_defaults(R"({"selectedActorCount":3})")},
    {"empty_first_list_element_stays", true, R"({"data":{"selectedActors":["","B"],"selectedAssets":[""]}})",
     std::nullopt, with_defaults(R"({"selectedActorCount":2,"primaryActor":"","selectedAssetCount":1,"primaryAsset":""})")},
    {"node_without_id", true, R"({"selectedNodeCount":1,"primaryNode":{"name":"N","class":"C"}})", std::nullopt,
     with_defaults(R"({"selectedNodeCount":1})")},
    {"no_data_is_null", true, std::nullopt, std::nullopt, "null"},
    {"failed_with_text", false, std::nullopt, "Blueprint editor closed", "error: Blueprint editor closed"},
    {"failed_without_text", false, std::nullopt, std::nullopt, "error: Unknown error"},
    {"not_json", true, "{\"editorMode\":", std::nullopt,
     "error: Failed to parse context JSON: " + json::parse("{\"editorMode\":").error().text()},
};

INSTANTIATE_TEST_SUITE_P(Cases, ContextCommand, ::testing::Combine(kThreadCounts, ::testing::ValuesIn(kContextCases)),
                         [](const auto& info) {
                           // The thread count is appended because each case is combined with every
                           // count, and the case name alone would repeat.
                           return std::string(std::get<1>(info.param).name) + "_" +
                                  std::to_string(std::get<0>(info.param));
                         });

TEST_P(CommandsTest, ContextCommandRejectsBridgeFailuresAndUnreadableData) {
  run_scenario(GetParam(), [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    {
      Rig rig(clock_);
      // No editor has been attached to this rig, so the request fails at once and no clock
      // movement is needed.
      auto r = co_await get_ue_context(rig.state.server);
      EXPECT_EQ(result_text(r), "error: IPC request failed: 管道未连接");
    }
    Rig rig(clock_);
    // 0xE4 0xB8 opens a three-byte character whose last byte is absent. The two letters before it
    // are valid, so the error is an incomplete sequence at index 2 and not an invalid one.
    rig.connect_editor(ex, answer_bytes({'o', 'k', 0xE4, 0xB8}));
    auto r = co_await get_ue_context(rig.state.server);
    EXPECT_EQ(result_text(r),
              "error: Failed to parse response data: UTF-8 decode error: incomplete utf-8 byte sequence from index 2");
  });
}

TEST_P(CommandsTest, ContextCommandWaitsFiveSecondsWithoutHoldingTheServer) {
  run_scenario(GetParam(), [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(clock_);
    rig.connect_editor(ex, never_answer());
    auto op = start(ex, get_ue_context(rig.state.server));
    // A pending alarm shows that the request has set its time limit. Moving the clock earlier
    // could let the limit start after the jump and never be reached.
    co_await until([&] { return clock_.pending_alarms() == 1; }, "the request");
    // The lock succeeds while the request is still open, so the command does not keep the server
    // during its wait. The guard is a temporary that is released at the end of this statement.
    EXPECT_TRUE(rig.state.server->try_lock().ok());
    co_await advance_when_idle(clock_, ex, 5s);
    co_await until_done(op);
    EXPECT_EQ(result_text(*op->value), "error: IPC request failed: 接收超时");
  });
}

// ---------------------------------------------------------------------------------------------
// refresh_ue_connection

TEST_P(CommandsTest, RefreshWithAVersionStoresAndAnnouncesIt) {
  run_scenario(GetParam(), [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(clock_);
    // The version and project name sit inside a status/data wrapper here, while the next test
    // sends its object bare.
    rig.connect_editor(ex, answer_all(true, R"({"status":"ok","data":{"ueVersion":"5.4.4","projectName":"Demo","editorMode":"Edit"}})"));
    auto r = co_await refresh_ue_connection(rig.app, rig.state.server, rig.state.ue_info);
    EXPECT_EQ(result_text(r), R"({"connected":true,"version":"5.4.4","projectName":"Demo"})");
    EXPECT_EQ(rig.ue_info(), (UEConnectionInfo{true, "5.4.4", "Demo"}));
    // The whole list is compared, so the connection event must come before the context event and
    // no third event may appear.
    EXPECT_EQ(event_lines(*rig.app),
              (std::vector<std::string>{R"(ue-connection-changed {"connected":true,"version":"5.4.4","projectName":"Demo"})",
                                        "ue-context-changed " + with_defaults(R"({"editorMode":"Edit"})")}));
  });
}

TEST_P(CommandsTest, RefreshWithoutAVersionKeepsTheStoredRecord) {
  run_scenario(GetParam(), [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    const UEConnectionInfo stored{true, "5.3", "Old"};
    {
      // A project name without a version is not stored.
      Rig rig(clock_);
      rig.set_ue_info(stored);
      // The reply is readable and successful, so only the absent version keeps "New" from
      // replacing "Old".
      rig.connect_editor(ex, answer_all(true, R"({"projectName":"New"})"));
      auto r = co_await refresh_ue_connection(rig.app, rig.state.server, rig.state.ue_info);
      EXPECT_EQ(result_text(r), R"({"connected":true,"version":"5.3","projectName":"Old"})");
      EXPECT_EQ(rig.ue_info(), stored);
      EXPECT_EQ(rig.app->event_count(), 0u);
    }
    // A silent editor: the fetch gives up after 10 s; nothing changes, nothing is emitted.
    Rig rig(clock_);
    // This rig starts with a fresh record, which is why the expected answer below is disconnected
    // with nulls although an editor is attached.
    rig.connect_editor(ex, never_answer());
    auto op = start(ex, refresh_ue_connection(rig.app, rig.state.server, rig.state.ue_info));
    co_await until([&] { return clock_.pending_alarms() == 1; }, "the fetch");
    co_await advance_when_idle(clock_, ex, 10s);
    co_await until_done(op);
    EXPECT_EQ(result_text(*op->value), R"({"connected":false,"version":null,"projectName":null})");
    EXPECT_EQ(rig.app->event_count(), 0u);
  });
}

// ---------------------------------------------------------------------------------------------
// refresh_ue_connection_debug

struct DebugCase {
  // Used in the test name together with the thread count, under the same naming rule as
  // ContextCase.
  const char* name;
  bool success;
  std::optional<std::string> data;
  std::optional<std::string> error;
  // Written without the outer braces; the test adds them, parses the text and then puts debug_log
  // into the object.
  std::string result;  // connected, version, project_name
  std::vector<std::string> log;  // after the two opening entries
};

// The answer when the stored record is kept. It must match the record that RecordsEveryStep sets
// before the call, so the two have to be changed together.
const std::string kStoredDebug = R"("connected":true,"version":"5.3","project_name":"Old")";

// The length is that of the whole text, while the preview holds only its first bytes. substr stops
// at the end, so a text shorter than preview_bytes appears in full. kSplit needs 99 instead of
// 100: its 16 opening bytes and 83 letters fill bytes 0 to 98, and a cut at 100 would split the
// character that starts at byte 99.
std::string preview_entry(const std::string& text, std::size_t preview_bytes) {
  return "Parsed JSON (len=" + std::to_string(text.size()) + "): " + text.substr(0, preview_bytes);
}

// Has the status/data wrapper, so its version is read from the inner object. kInner below lacks
// the wrapper and makes the command fall back to the direct parse.
const std::string kWrapped = R"({"status":"ok","data":{"ueVersion":"5.4.4"}})";
const std::string kInner = R"({"ueVersion":"5.4.4","projectName":"Demo"})";
// 250 bytes: a context object padded with a long project name.
const std::string kLong = R"({"ueVersion":"5.4","projectName":")" + std::string(250 - 36, 'p') + R"("})";
// A three-byte character that covers bytes 99 to 101.
const std::string kSplit = R"({"projectName":")" + std::string(99 - 16, 'x') + "\xE4\xB8\xAD" + std::string(20, 'y') + R"("})";

// Each log ends in one of two ways: a "Result:" entry when a version was found, or "keeping
// current state" otherwise. kSplit parses well but has no version, so it belongs to the second
// group. In inner_read_fails, `data` is a string that contains JSON and not an object; the wrapper
// is accepted, so no direct parse follows. In kLong, 34 bytes before the name and 2 after it leave
// 214 of the 250 for the letters. The static local is built on the first call and then shared by
// the registration, the name generator and the tests.
const std::vector<DebugCase>& debug_cases() {
  static const std::vector<DebugCase> cases = {
      {"wrapped_version", true, kWrapped, std::nullopt,
       R"("connected":true,"version":"5.4.4","project_name":null)",
       {"Response received: success=true", preview_entry(kWrapped, 100), "Bridge response status: ok",
        R"(JSON parsed successfully: version=Some("5.4.4"))", R"(Result: connected=true, version=Some("5.4.4"))"}},
      {"direct_version", true, kInner, std::nullopt, R"("connected":true,"version":"5.4.4","project_name":"Demo")",
       {"Response received: success=true", preview_entry(kInner, 100),
        "Bridge wrapper parse error: " + ipc::BridgeResponse::deserialize(kInner).error().text() +
            ", trying direct parse",
        R"(Direct JSON parsed successfully: version=Some("5.4.4"))", R"(Result: connected=true, version=Some("5.4.4"))"}},
      {"long_text_preview", true, kLong, std::nullopt, R"("connected":true,"version":"5.4","project_name":")" + std::string(214, 'p') + "\"",
       {"Response received: success=true", preview_entry(kLong, 100),
        "Bridge wrapper parse error: " + ipc::BridgeResponse::deserialize(kLong).error().text() + ", trying direct parse",
        R"(Direct JSON parsed successfully: version=Some("5.4"))", R"(Result: connected=true, version=Some("5.4"))"}},
      {"preview_ends_at_a_character_boundary", true, kSplit, std::nullopt, kStoredDebug,
       {"Response received: success=true", preview_entry(kSplit, 99),
        "Bridge wrapper parse error: " + ipc::BridgeResponse::deserialize(kSplit).error().text() + ", trying direct parse",
        "Direct JSON parsed successfully: version=None", "Failed to get UE info, keeping current state: connected=true"}},
      {"inner_read_fails", true, R"({"status":"ok","data":"{\"ueVersion\":\"5.4\"}"})", std::nullopt, kStoredDebug,
       {"Response received: success=true", preview_entry(R"({"status":"ok","data":"{\"ueVersion\":\"5.4\"}"})", 100),
        "Bridge response status: ok",
        "Inner JSON parse error: " + ipc::UEContextResponse::from_json_value(json::Value("{\"ueVersion\":\"5.4\"}")).error().text(),
        "Failed to get UE info, keeping current state: connected=true"}},
      {"direct_read_fails", true, "[1,2]", std::nullopt, kStoredDebug,
       {"Response received: success=true", preview_entry("[1,2]", 100),
        "Bridge wrapper parse error: " + ipc::BridgeResponse::deserialize("[1,2]").error().text() + ", trying direct parse",
        "Direct JSON parse error: " + ipc::UEContextResponse::from_json_text("[1,2]").error().text(),
        "Failed to get UE info, keeping current state: connected=true"}},
      {"failed_reply", false, std::nullopt, "busy", kStoredDebug,
       {"Response received: success=false", R"(Request failed: Some("busy"))",
        "Failed to get UE info, keeping current state: connected=true"}},
      {"failed_reply_without_text", false, std::nullopt, std::nullopt, kStoredDebug,
       {"Response received: success=false", "Request failed: None",
        "Failed to get UE info, keeping current state: connected=true"}},
      {"no_data", true, std::nullopt, std::nullopt, kStoredDebug,
       {"Response received: success=true", "Response data is None",
        "Failed to get UE info, keeping current state: connected=true"}},
  };
  return cases;
}

// The second parameter is an index into debug_cases(), not the case itself.
class DebugRefresh : public ::testing::TestWithParam<std::tuple<int, std::size_t>> {
 protected:
  ManualSteadyClock clock_;
};

TEST_P(DebugRefresh, RecordsEveryStep) {
  const auto& [threads, index] = GetParam();
  // The reference stays valid throughout the scenario because the table is a static object.
  const DebugCase& c = debug_cases().at(index);
  run_scenario(threads, [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(clock_);
    rig.set_ue_info(UEConnectionInfo{true, "5.3", "Old"});
    rig.connect_editor(ex, answer_all(c.success, c.data, c.error));
    auto r = co_await refresh_ue_connection_debug(rig.app, rig.state.server, rig.state.ue_info);
    CO_ASSERT_TRUE(r.ok());
    // These two entries open every log, so the table leaves them out and they are put in front
    // here.
    std::vector<std::string> log{"refresh_ue_connection_debug called", "Sending GetCurrentContext request"};
    log.insert(log.end(), c.log.begin(), c.log.end());
    json::Value expected = json::parse("{" + c.result + "}").value();
    expected["debug_log"] = log;
    EXPECT_EQ(r->dump(), expected.dump());
    // rfind with position 0 is a starts-with test. The last log entry therefore decides what is
    // expected: one connection event after an update, or no such event and an unchanged record.
    const bool updated = c.log.back().rfind("Result:", 0) == 0;
    EXPECT_EQ(rig.app->events_named(kUEConnectionChangedEvent).size(), updated ? 1u : 0u);
    if (!updated) {
      EXPECT_EQ(rig.ue_info(), (UEConnectionInfo{true, "5.3", "Old"}));
    }
  });
}

// The range runs from 0 to one below the table's size, so a row added to debug_cases() is run
// without a change here.
INSTANTIATE_TEST_SUITE_P(Cases, DebugRefresh,
                         ::testing::Combine(kThreadCounts, ::testing::Range<std::size_t>(0, debug_cases().size())),
                         [](const auto& info) {
                           return std::string(debug_cases().at(std::get<1>(info.param)).name) + "_" +
                                  std::to_string(std::get<0>(info.param));
                         });

TEST_P(CommandsTest, DebugRefreshWithoutAClientOrWithUnreadableData) {
  run_scenario(GetParam(), [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    {
      Rig rig(clock_);
      auto r = co_await refresh_ue_connection_debug(rig.app, rig.state.server, rig.state.ue_info);
      // Where get_ue_context rejects, this command still resolves: the failure becomes a log
      // entry, and the answer shows the untouched record.
      EXPECT_EQ(result_text(r),
                R"({"connected":false,"version":null,"project_name":null,"debug_log":["refresh_ue_connection_debug called","Sending GetCurrentContext request","Request send error: 管道未连接","Failed to get UE info, keeping current state: connected=false"]})");
    }
    Rig rig(clock_);
    // 0xFF cannot begin any UTF-8 sequence, so a single byte is enough to give an invalid sequence
    // at index 0.
    rig.connect_editor(ex, answer_bytes({0xFF}));
    auto r = co_await refresh_ue_connection_debug(rig.app, rig.state.server, rig.state.ue_info);
    CO_ASSERT_TRUE(r.ok());
    // Index 3 follows the two opening entries and the one that reports the received response.
    EXPECT_EQ(r->at("debug_log").at(3).get<std::string>(),
              "Failed to decode response data: UTF-8 decode error: invalid utf-8 sequence of 1 bytes from index 0");
  });
}

TEST_P(CommandsTest, DebugRefreshHoldsTheServerForItsTenSecondRequest) {
  run_scenario(GetParam(), [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(clock_);
    rig.connect_editor(ex, never_answer());
    auto op = start(ex, refresh_ue_connection_debug(rig.app, rig.state.server, rig.state.ue_info));
    co_await until([&] { return clock_.pending_alarms() == 1; }, "the request");
    // The opposite of the get_ue_context test: here the lock attempt must fail, because the
    // command keeps the server's mutex while it waits for the reply.
    EXPECT_FALSE(rig.state.server->try_lock().ok());
    // Stops one nanosecond short of the limit, so that together with the final step below the test
    // fixes the limit at exactly 10 s.
    co_await advance_when_idle(clock_, ex, 10s - 1ns);
    // Lets all ready work run first; otherwise the check below could pass before a command that
    // had ended too early got to finish.
    co_await until_idle(ex);
    EXPECT_FALSE(finished(op));
    co_await advance_when_idle(clock_, ex, 1ns);
    co_await until_done(op);
    // The timeout is the first entry after the two opening ones, as no response was received to be
    // logged.
    EXPECT_EQ(op->value->value().at("debug_log").at(2).get<std::string>(), "Request send error: 接收超时");
  });
}

// TEST_P only defines a pattern, so this line is what makes the CommandsTest bodies run, once for
// each thread count.
INSTANTIATE_TEST_SUITE_P(Threads, CommandsTest, kThreadCounts);

}  // namespace
}  // namespace drovelith::app
