// update_ue_connection_status and fetch_ue_context against an in-process editor, with a manual
// clock for their time limits; each scenario runs with one and with four runtime threads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/session/connection_status.hpp"
#include "tests/support/session_test_support.hpp"

namespace drovelith::app {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Built from the type itself, so the rows below follow its defaults; the literal wording is pinned
// by the DefaultContext test of the EditorContext suite. kReplyCases copies this string during
// static initialisation, so it has to stay above that table.
const std::string kDefaultContext = EditorContext{}.to_json().dump();

// The parameter is the number of runtime threads. The scenario coroutines reach the members
// through a by-reference capture, so the fixture has to outlast the scenario.
class StatusTest : public ::testing::TestWithParam<int> {
 protected:
  ManualSteadyClock clock_;
  RecordedBreadcrumbs crumbs_;
};

// Takes its arguments by value so that the coroutine frame owns them. A test may start this and
// let it suspend; reference parameters would then point at temporaries that died with the calling
// statement. It also lets callers pass plain literals and std::nullopt.
asio::awaitable<void> update(std::shared_ptr<AppHandle> app, bool connected, std::optional<std::string> version,
                             std::optional<std::string> project) {
  co_await update_ue_connection_status(std::move(app), connected, std::move(version), std::move(project));
}

TEST_P(StatusTest, NotConnectedStoresAnnouncesAndAsksNothing) {
  run_scenario(GetParam(), [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(clock_);
    rig.connect_editor(ex, answer_all(true, R"({"editorMode":"Edit"})"));
    // The record starts out connected and filled, so the comparison with a default record below
    // shows that a disconnect clears all the fields rather than finding them empty.
    rig.set_ue_info(UEConnectionInfo{true, "5.4.4", "Demo"});
    co_await update(rig.app, false, std::nullopt, std::nullopt);
    EXPECT_EQ(rig.ue_info(), UEConnectionInfo{});
    EXPECT_EQ(event_lines(*rig.app),
              std::vector<std::string>{R"(ue-connection-changed {"connected":false,"version":null,"projectName":null})"});
    // Gives a stray context request time to reach the editor; without the pause the zero count
    // could be read too early and pass for the wrong reason.
    co_await settle();
    EXPECT_EQ(rig.editor->seen_count(), 0u);
    EXPECT_EQ(crumbs_.breadcrumbs(), std::vector<std::string>{"ue.connection_change: disconnected"});
  });
}

// The connection event is built from the arguments, not from the old record: "5.3" and "Old"
// appear nowhere. In the context event the count of 2 comes from selectedActorCount, while
// primaryActor stays null because the short form does not read the selectedActors list.
TEST_P(StatusTest, ConnectedAnnouncesItsOwnValuesThenTheEditorsContext) {
  run_scenario(GetParam(), [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(clock_);
    rig.connect_editor(ex, answer_all(true, R"({"status":"ok","data":{"editorMode":"Blueprint","selectedActorCount":2,"selectedActors":["A","B"]}})"));
    rig.set_ue_info(UEConnectionInfo{true, "5.3", "Old"});
    co_await update(rig.app, true, std::nullopt, std::nullopt);
    // All three fields are replaced: the version known before reads null now.
    EXPECT_EQ(rig.ue_info(), (UEConnectionInfo{true, std::nullopt, std::nullopt}));
    EXPECT_EQ(event_lines(*rig.app),
              (std::vector<std::string>{
                  R"(ue-connection-changed {"connected":true,"version":null,"projectName":null})",
                  R"(ue-context-changed {"editorMode":"Blueprint","activeWindow":"unknown","selectedActorCount":2,"primaryActor":null,"selectedAssetCount":0,"primaryAsset":null,"activeBlueprintPath":null,"activeBlueprintName":null,"activeGraphName":null,"selectedNodeCount":0,"primaryNode":null})",
              }));
    // Guards the seen(0) access on the next line. The plain gtest ASSERT macros expand to a return
    // statement, which a coroutine may not contain, hence the CO_ variant.
    CO_ASSERT_TRUE(rig.editor->seen_count() == 1);
    EXPECT_TRUE(ipc::RequestType::from_binary(rig.editor->seen(0).payload)->get_if<ipc::RequestType::GetCurrentContext>());
    EXPECT_EQ(crumbs_.breadcrumbs(), std::vector<std::string>{"ue.connection_change: connected"});

    // A second update while already connected is announced again, with the new values.
    co_await update(rig.app, true, "5.4.4", "Demo");
    EXPECT_EQ(rig.ue_info(), (UEConnectionInfo{true, "5.4.4", "Demo"}));
    // The first update left two events, the connection at index 0 and the context at index 1, so
    // the second connection event is at index 2.
    EXPECT_EQ(event_lines(*rig.app).at(2),
              R"(ue-connection-changed {"connected":true,"version":"5.4.4","projectName":"Demo"})");
  });
}

// How each kind of reply to the context request ends: the events after "ue-connection-changed".
struct ReplyCase {
  // Becomes part of the gtest test name, so it may hold just letters, digits and underscores.
  const char* name;
  bool success;
  // The reply's bytes. std::nullopt is a reply that carries no data at all, which is a different
  // case from the JSON text null.
  std::optional<std::string> data;
  std::optional<std::string> context;  // the emitted context, or none
};

class ContextReplies : public ::testing::TestWithParam<std::tuple<int, ReplyCase>> {
 protected:
  ManualSteadyClock clock_;
};

// Compares the whole event list, so a context event that should not be there fails the test just
// as a missing one does. The connection event is expected in every row, whatever the reply.
TEST_P(ContextReplies, EmitTheShortFormContextOnlyAfterAGoodReply) {
  const auto& [threads, c] = GetParam();
  run_scenario(threads, [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(clock_);
    // An error text goes along with failed replies alone; a successful one carries none.
    rig.connect_editor(ex, answer_all(c.success, c.data, c.success ? std::nullopt : std::optional<std::string>("no")));
    co_await update(rig.app, true, "5.4", "P");
    std::vector<std::string> expected{R"(ue-connection-changed {"connected":true,"version":"5.4","projectName":"P"})"};
    if (c.context) expected.push_back("ue-context-changed " + *c.context);
    EXPECT_EQ(event_lines(*rig.app), expected);
  });
}

// A data member is taken as it is: text inside it is not parsed a second time, and text or null
// there gives the default context, not silence. Silence needs a failed reply, absent data or text
// that is not JSON. In object_without_data_is_the_context the one listed actor still gives a count
// of 0, as the short form ignores lists. The failed row carries usable data to show that the
// success flag decides.
const ReplyCase kReplyCases[] = {
    {"data_text_member_gives_default", true, R"({"data":"{\"editorMode\":\"Edit\"}"})", kDefaultContext},
    {"data_null_gives_default", true, R"({"data":null})", kDefaultContext},
    {"json_null_gives_default", true, "null", kDefaultContext},
    {"object_without_data_is_the_context", true, R"({"editorMode":"Edit","selectedActors":["A"]})",
     R"({"editorMode":"Edit","activeWindow":"unknown","selectedActorCount":0,"primaryActor":null,"selectedAssetCount":0,"primaryAsset":null,"activeBlueprintPath":null,"activeBlueprintName":null,"activeGraphName":null,"selectedNodeCount":0,"primaryNode":null})"},
    {"failed_reply_emits_nothing", false, R"({"editorMode":"Edit"})", std::nullopt},
    {"no_data_emits_nothing", true, std::nullopt, std::nullopt},
    {"not_json_emits_nothing", true, "{editorMode", std::nullopt},
};

// Runs each row once per thread count. The count is appended to keep the names unique, as in
// not_json_emits_nothing_4.
INSTANTIATE_TEST_SUITE_P(Cases, ContextReplies, ::testing::Combine(kThreadCounts, ::testing::ValuesIn(kReplyCases)),
                         [](const auto& info) {
                           return std::string(std::get<1>(info.param).name) + "_" +
                                  std::to_string(std::get<0>(info.param));
                         });

TEST_P(StatusTest, DataThatIsNotUtf8EmitsNoContext) {
  run_scenario(GetParam(), [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(clock_);
    // The bytes start with a complete JSON object, but 0xFF can occur nowhere in UTF-8. The whole
    // reply is refused; the readable first part is not used.
    rig.connect_editor(ex, answer_bytes({'{', '}', 0xFF}));
    co_await update(rig.app, true, std::nullopt, std::nullopt);
    // The one event is the connection change, which goes out before the reply matters.
    EXPECT_EQ(rig.app->event_count(), 1u);
  });
}

// The record is stored and announced even though no context can be asked for.
TEST_P(StatusTest, WithoutAClientOnlyTheConnectionEventGoesOut) {
  run_scenario(GetParam(), [&](asio::any_io_executor) -> asio::awaitable<void> {
    Rig rig(clock_);  // the bridge's connected flag is false
    co_await update(rig.app, true, "5.4", std::nullopt);
    EXPECT_EQ(event_lines(*rig.app),
              std::vector<std::string>{R"(ue-connection-changed {"connected":true,"version":"5.4","projectName":null})"});
    EXPECT_EQ(rig.ue_info(), (UEConnectionInfo{true, "5.4", std::nullopt}));
  });
}

TEST_P(StatusTest, ASilentEditorIsWaitedForFiveSecondsWithoutHoldingALock) {
  run_scenario(GetParam(), [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(clock_);
    rig.connect_editor(ex, never_answer());
    // Started rather than awaited, so that this coroutine stays free to move the clock while the
    // update is suspended.
    auto op = start(ex, update(rig.app, true, std::nullopt, std::nullopt));
    // Both conditions are needed before time moves: the alarm must already be set, or its five
    // seconds would be counted from the later clock value.
    co_await until([&] { return clock_.pending_alarms() == 1 && rig.editor->seen_count() == 1; }, "the request");
    // The result is a temporary that ends with the statement, so this probe does not go on holding
    // what it acquired.
    EXPECT_TRUE(rig.state.server->try_lock().ok()) << "no lock is held while the request waits";
    EXPECT_TRUE(rig.state.ue_info->try_write().ok());
    // One nanosecond short of the limit, so the operation must still be pending; the last
    // nanosecond below has to end it. The pair pins the limit exactly.
    co_await advance_when_idle(clock_, ex, 5s - 1ns);
    co_await until_idle(ex);
    EXPECT_FALSE(finished(op));
    co_await advance_when_idle(clock_, ex, 1ns);
    co_await until_done(op);
    // The connection event alone: a timeout emits no context.
    EXPECT_EQ(rig.app->event_count(), 1u);
  });
}

TEST_P(StatusTest, AFailedEmitIsIgnored) {
  run_scenario(GetParam(), [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(clock_);
    rig.connect_editor(ex, answer_all(true, R"({"editorMode":"Edit"})"));
    rig.app->set_emit_failure("window gone");
    // Neither failure may stop the update: the first failed emit must not prevent the context
    // request and its event, and the record must still be stored.
    co_await update(rig.app, true, "5.4", "P");
    EXPECT_EQ(rig.app->failed_emits(), 2u) << "the connection event and then the context event were tried";
    EXPECT_EQ(rig.ue_info(), (UEConnectionInfo{true, "5.4", "P"}));
  });
}

INSTANTIATE_TEST_SUITE_P(Threads, StatusTest, kThreadCounts);

// ---------------------------------------------------------------------------------------------
// fetch_ue_context

struct FetchCase {
  const char* name;
  bool success;
  std::optional<std::string> data;
  // The expected results; std::nullopt means the member is absent, which differs from an empty
  // text.
  std::optional<std::string> version;
  std::optional<std::string> project;
  // The diagnostic lines in the order they are expected, compared as a whole list.
  std::vector<std::string> lines;
};

class FetchReplies : public ::testing::TestWithParam<std::tuple<int, FetchCase>> {
 protected:
  ManualSteadyClock clock_;
};

TEST_P(FetchReplies, YieldVersionAndProjectAndTheirLines) {
  const auto& [threads, c] = GetParam();
  run_scenario(threads, [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(clock_);
    rig.connect_editor(ex, answer_all(c.success, c.data, c.success ? std::nullopt : std::optional<std::string>("boom")));
    std::vector<std::string> lines;
    // The sink appends to lines by reference, so lines must be declared first and outlive the
    // fetch.
    DiagnosticLines sink = [&lines](std::string_view l) { lines.emplace_back(l); };
    const UEVersionInfo got = co_await fetch_ue_context(rig.state.server, sink);
    EXPECT_EQ(got.version, c.version);
    EXPECT_EQ(got.project_name, c.project);
    EXPECT_EQ(lines, c.lines);
  });
}

// Shared by the rows of the table below, which copy it during static initialisation, so it must be
// defined before them.
const std::string kReceived = "GetCurrentContext response received: success=true";
// A context text of more than 200 bytes with a three-byte character across byte 200.
const std::string kLongContext = R"({"ueVersion":"5.4","projectName":")" + std::string(164, 'x') + "\xE4\xB8\xAD" + R"(","editorMode":"Edit"})";

// A data member wins over the outer object even when it is null or text, and then nothing is
// found; status has no influence. An empty ueVersion counts as present. In the long row 34 bytes
// of opening text and 164 x put the three-byte character at offsets 198 to 200, so a cut after 200
// bytes would split it; the name must come back whole. Data that arrives but holds nothing usable
// adds no line beyond the first, while a failed or empty reply adds its reason.
const FetchCase kFetchCases[] = {
    {"wrapper_with_object", true, R"({"status":"ok","data":{"ueVersion":"5.4","projectName":"P"}})", "5.4", "P",
     {kReceived}},
    {"wrapper_status_is_not_looked_at", true, R"({"status":"error","data":{"ueVersion":"5.4"}})", "5.4", std::nullopt,
     {kReceived}},
    {"wrapper_with_json_text_gives_nothing", true, R"({"status":"ok","data":"{\"ueVersion\":\"5.4\"}"})",
     std::nullopt, std::nullopt, {kReceived}},
    {"wrapper_with_null_data_gives_nothing", true, R"({"status":"ok","data":null})", std::nullopt, std::nullopt,
     {kReceived}},
    {"bare_context", true, R"({"ueVersion":"5.4"})", "5.4", std::nullopt, {kReceived}},
    {"empty_version_is_a_version", true, R"({"ueVersion":"","projectName":"P"})", "", "P", {kReceived}},
    {"long_text_with_multibyte_characters", true, kLongContext, "5.4", std::string(164, 'x') + "\xE4\xB8\xAD",
     {kReceived}},
    {"neither_form", true, R"([1,2])", std::nullopt, std::nullopt, {kReceived}},
    {"not_json", true, "{", std::nullopt, std::nullopt, {kReceived}},
    {"failed_reply", false, R"({"ueVersion":"5.4"})", std::nullopt, std::nullopt,
     {"GetCurrentContext response received: success=false", R"(Request failed: Some("boom"))"}},
    {"no_data", true, std::nullopt, std::nullopt, std::nullopt, {kReceived, "Response data is None"}},
};

// Same naming as the suite above: row name, underscore, thread count.
INSTANTIATE_TEST_SUITE_P(Cases, FetchReplies, ::testing::Combine(kThreadCounts, ::testing::ValuesIn(kFetchCases)),
                         [](const auto& info) {
                           return std::string(std::get<1>(info.param).name) + "_" +
                                  std::to_string(std::get<0>(info.param));
                         });

class FetchTest : public ::testing::TestWithParam<int> {
 protected:
  ManualSteadyClock clock_;
};

TEST_P(FetchTest, UnreadableDataAndNoClientGiveNothing) {
  run_scenario(GetParam(), [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    std::vector<std::string> lines;
    DiagnosticLines sink = [&lines](std::string_view l) { lines.emplace_back(l); };
    {
      // This rig has no editor connected. The inner block destroys it before the second rig is
      // built on the same clock.
      Rig rig(clock_);
      const UEVersionInfo got = co_await fetch_ue_context(rig.state.server, sink);
      EXPECT_FALSE(got.version || got.project_name);
      // The quoted error means "pipe not connected". No "response received" line comes before it,
      // because the send itself failed.
      EXPECT_EQ(lines, std::vector<std::string>{"Request send error: 管道未连接"});
    }
    // The sink still writes into this vector, so the first half's line has to go before the second
    // half is compared.
    lines.clear();
    Rig rig(clock_);
    // A single byte that is not valid UTF-8: the reply itself counts as received, and the decoding
    // then fails at index 0.
    rig.connect_editor(ex, answer_bytes({0xFF}));
    const UEVersionInfo got = co_await fetch_ue_context(rig.state.server, sink);
    EXPECT_FALSE(got.version || got.project_name);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         kReceived,
                         "Response data decode error: UTF-8 decode error: invalid utf-8 sequence of 1 bytes from index 0"}));
  });
}

// Unlike the status update above, the fetch keeps the server locked for the whole wait, so other
// users of that mutex can be held up for as long as the limit.
TEST_P(FetchTest, HoldsTheServersMutexUntilTheTenSecondLimit) {
  run_scenario(GetParam(), [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(clock_);
    rig.connect_editor(ex, never_answer());
    std::vector<std::string> lines;
    DiagnosticLines sink = [&lines](std::string_view l) { lines.emplace_back(l); };
    auto op = start(ex, fetch_ue_context(rig.state.server, sink));
    co_await until([&] { return clock_.pending_alarms() == 1 && rig.editor->seen_count() == 1; }, "the request");
    EXPECT_FALSE(rig.state.server->try_lock().ok()) << "the fetch holds the server's mutex";
    // Stops one nanosecond before the limit; the remaining nanosecond below must finish the fetch.
    co_await advance_when_idle(clock_, ex, 10s - 1ns);
    co_await until_idle(ex);
    EXPECT_FALSE(finished(op));
    co_await advance_when_idle(clock_, ex, 1ns);
    co_await until_done(op);
    // The value may be read here because until_done has returned; before that there is no result
    // to look at.
    EXPECT_FALSE(op->value->version.has_value());
    // The quoted error means "receive timed out".
    EXPECT_EQ(lines, std::vector<std::string>{"Request send error: 接收超时"});
    // The mutex has to be free again after a timeout, or later requests would stay blocked.
    EXPECT_TRUE(rig.state.server->try_lock().ok());
  });
}

INSTANTIATE_TEST_SUITE_P(Threads, FetchTest, kThreadCounts);

}  // namespace
}  // namespace drovelith::app
