// Runs recorded as their events stream, the writer's thread, and the forms a stored conversation
// is handed out in; on a real file in a temporary folder.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/history/formats.hpp"
#include "app/history/recording.hpp"
#include "app/history/writer.hpp"
#include "drovelith/support/breadcrumbs.hpp"
#include "tests/support/run_coroutine.hpp"
#include "tests/support/temp_environment.hpp"

namespace drovelith::history {
namespace {

namespace fs = std::filesystem;

// The events of one run with reasoning, a text, a tool call and its result, then a final text.
const std::vector<std::string> kRunEvents = {
    R"({"type":"RUN_STARTED","threadId":"t1","runId":"r1"})",
    R"({"type":"REASONING_START","messageId":"think-1"})",
    R"({"type":"REASONING_MESSAGE_START","messageId":"think-1","role":"reasoning"})",
    R"({"type":"REASONING_MESSAGE_CONTENT","messageId":"think-1","delta":"The user wants "})",
    R"({"type":"REASONING_MESSAGE_CONTENT","messageId":"think-1","delta":"a door."})",
    R"({"type":"REASONING_MESSAGE_END","messageId":"think-1"})",
    R"({"type":"REASONING_END","messageId":"think-1"})",
    R"({"type":"TEXT_MESSAGE_START","messageId":"a-1","role":"assistant"})",
    R"({"type":"TEXT_MESSAGE_CONTENT","messageId":"a-1","delta":"Searching "})",
    R"({"type":"TEXT_MESSAGE_CONTENT","messageId":"a-1","delta":"nodes."})",
    R"({"type":"TEXT_MESSAGE_END","messageId":"a-1"})",
    R"({"type":"TOOL_CALL_START","toolCallId":"call-1","toolCallName":"search_blueprint_nodes","parentMessageId":"a-1"})",
    R"({"type":"TOOL_CALL_ARGS","toolCallId":"call-1","delta":"{\"query\":"})",
    R"({"type":"TOOL_CALL_ARGS","toolCallId":"call-1","delta":"\"Timeline\"}"})",
    R"({"type":"TOOL_CALL_END","toolCallId":"call-1"})",
    R"({"type":"TOOL_CALL_RESULT","messageId":"res-1","toolCallId":"call-1","content":"{\"success\":true}","role":"tool"})",
    R"({"type":"TEXT_MESSAGE_START","messageId":"a-2","role":"assistant"})",
    R"({"type":"TEXT_MESSAGE_CONTENT","messageId":"a-2","delta":"Use a Timeline."})",
    R"({"type":"TEXT_MESSAGE_END","messageId":"a-2"})",
    R"({"type":"CUSTOM","name":"usage","value":{"inputTokens":900,"outputTokens":40,"cachedTokens":512}})",
    R"({"type":"CUSTOM","name":"usage","value":{"inputTokens":980,"outputTokens":7}})",
    R"({"type":"CUSTOM","name":"other","value":{"inputTokens":1}})",
    R"({"type":"RUN_FINISHED","threadId":"t1","runId":"r1"})",
};

json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

class HistoryRecordingTest : public ::testing::Test {
 protected:
  testing::TempEnvironment temp{"drovelith-history-rec"};
  fs::path file = temp.root() / "conversations.db";
  // Runs as a member initializer, so it depends on `temp` and `file` being declared above. A
  // failed open leaves the pointer null. These tests drive RunRecording on the store directly,
  // without the writer's thread, so every result can be checked in turn.
  std::unique_ptr<ConversationStore> store = [this] {
    auto opened = ConversationStore::open(file, 1);
    EXPECT_TRUE(opened.ok());
    return opened ? std::move(opened->store) : nullptr;
  }();

  static RunStart first_run() {
    return RunStart{"t1", "model-a", {Message{"u-1", Role::User, "Make the door open", {}, {}, 0}}};
  }

  // The time grows by one per step: begin() gets `at`, the first event `at` + 1, and end() one
  // more than the last event. A failed ASSERT leaves only this helper; the calling test goes on.
  void record(RunRecording& run, const std::vector<std::string>& events, std::int64_t at = 100) {
    ASSERT_TRUE(run.begin(*store, at).ok());
    for (const auto& e : events) ASSERT_TRUE(run.apply(*store, e, ++at).ok()) << e;
    ASSERT_TRUE(run.end(*store, ++at).ok());
  }
};

TEST_F(HistoryRecordingTest, RunIsStoredAsTheChatShowsIt) {
  RunRecording run(first_run());
  record(run, kRunEvents);
  auto conv = store->load("t1").value();
  ASSERT_TRUE(conv);
  EXPECT_EQ(conv->summary.title, "Make the door open");
  EXPECT_EQ(conv->summary.model, "model-a");
  // Begun at 100, the 23 events are applied at 101 to 123 and end() runs at 124. Expecting 123
  // shows that end() does not count as activity.
  EXPECT_EQ(conv->summary.updated_ms, 100 + static_cast<std::int64_t>(kRunEvents.size()));  // RUN_FINISHED's time
  // Pieces sharing a messageId are joined into one message, and the call hangs on its
  // parentMessageId, "a-1". The result is a message of its own under "res-1", linked back by
  // toolCallId. Arguments stay a JSON text inside a string, as they were streamed, and are not
  // parsed into an object.
  EXPECT_EQ(agui_messages(*conv), parsed(R"([
    {"id":"u-1","role":"user","content":"Make the door open"},
    {"id":"think-1","role":"reasoning","content":"The user wants a door."},
    {"id":"a-1","role":"assistant","content":"Searching nodes.","toolCalls":[
      {"id":"call-1","type":"function","function":{"name":"search_blueprint_nodes","arguments":"{\"query\":\"Timeline\"}"}}]},
    {"id":"res-1","role":"tool","content":"{\"success\":true}","toolCallId":"call-1"},
    {"id":"a-2","role":"assistant","content":"Use a Timeline."}
  ])"));
  // The stored result completes the call; TOOL_CALL_END only ends its arguments, as the
  // interrupted call in a later test shows.
  EXPECT_EQ(conv->messages[2].tool_calls[0].status, "complete");
  ASSERT_TRUE(conv->summary.usage);
  // Usage events add up: 900 + 980 = 1880 input and 40 + 7 = 47 output tokens. The custom event
  // named "other" would make it 1881 if it were counted, and cachedTokens is not part of either
  // sum.
  EXPECT_EQ(conv->summary.usage->input_tokens, 1880);
  EXPECT_EQ(conv->summary.usage->output_tokens, 47);
}

TEST_F(HistoryRecordingTest, NextRunAppendsOnlyWhatTheFileDoesNotHold) {
  RunRecording run(first_run());
  record(run, kRunEvents);
  // The page sends the whole conversation back, with the user's next message.
  auto sent = agui_messages(*store->load("t1").value());
  RunStart next{"t1", "model-b", {}};
  for (const auto& m : sent) {
    // The tool calls are left out on purpose of the test: "a-1" is already stored under its id, so
    // the copy sent here must neither replace it nor add a second one.
    Message message{m["id"].get<std::string>(), *role_from_name(m["role"].get<std::string>()),
                    m["content"].get<std::string>(), {}, m.value("toolCallId", ""), 0};
    next.messages.push_back(std::move(message));
  }
  next.messages.push_back(Message{"u-2", Role::User, "And close it again", {}, {}, 0});
  RunRecording second(next);
  record(second, {R"({"type":"TEXT_MESSAGE_START","messageId":"a-3"})",
                  R"({"type":"TEXT_MESSAGE_CONTENT","messageId":"a-3","delta":"Reverse it."})",
                  R"({"type":"RUN_FINISHED"})"},
         500);
  auto conv = store->load("t1").value();
  // Five messages from the first run, then "u-2" and "a-3". Appending the resent ones again would
  // give more.
  ASSERT_EQ(conv->messages.size(), 7u);
  EXPECT_EQ(conv->messages[5].id, "u-2");
  EXPECT_EQ(conv->messages[6].content, "Reverse it.");
  // The title stays that of the first user message, while the model follows the latest run.
  EXPECT_EQ(conv->summary.title, "Make the door open");
  EXPECT_EQ(conv->summary.model, "model-b");
  // The answer left open by the stream is finished at the run's end, so it is searchable.
  EXPECT_EQ(store->search("reverse", 5).value().size(), 1u);
}

TEST_F(HistoryRecordingTest, RunErrorAfterAToolCallStartIsStoredWithTheCallInterrupted) {
  RunRecording run(first_run());
  // The call's arguments end but no result arrives before RUN_ERROR. The last event comes after
  // the run is over: applying it must succeed and yet change nothing, so the text stays "Running".
  record(run, {R"({"type":"RUN_STARTED"})",
               R"({"type":"TEXT_MESSAGE_START","messageId":"a-1"})",
               R"({"type":"TEXT_MESSAGE_CONTENT","messageId":"a-1","delta":"Running"})",
               R"({"type":"TOOL_CALL_START","toolCallId":"call-9","toolCallName":"execute_python","parentMessageId":"a-1"})",
               R"({"type":"TOOL_CALL_ARGS","toolCallId":"call-9","delta":"{\"code\":\"print(1)\"}"})",
               R"({"type":"TOOL_CALL_END","toolCallId":"call-9"})",
               R"({"type":"RUN_ERROR","message":"Generation cancelled by user","code":"cancelled"})",
               R"({"type":"TEXT_MESSAGE_CONTENT","messageId":"a-1","delta":"after the end"})"});
  auto conv = store->load("t1").value();
  // The user's message, the answer and the error, which is stored as a message of its own.
  ASSERT_EQ(conv->messages.size(), 3u);
  EXPECT_EQ(conv->messages[1].content, "Running");
  EXPECT_EQ(conv->messages[1].tool_calls[0].status, "interrupted");
  EXPECT_EQ(conv->messages[2].role, Role::Error);
  EXPECT_EQ(conv->messages[2].content, "Generation cancelled by user");
  // The resumed form leaves the error out and answers the call that never finished.
  auto messages = agui_messages(*conv);
  // Three again, but not the same three: the error is gone and a made-up tool result has taken its
  // place. That keeps every tool call in the resumed conversation paired with an answer.
  ASSERT_EQ(messages.size(), 3u);
  // The made-up result takes the call's id plus "-result" as its own id. dump() quotes and escapes
  // the fixed text, so this holds whatever characters it has.
  EXPECT_EQ(messages[2], parsed(std::string(R"({"id":"call-9-result","role":"tool","content":)") +
                                json::Value(std::string(kInterruptedToolResult)).dump() + R"(,"toolCallId":"call-9"})"));
}

TEST_F(HistoryRecordingTest, ExportsInMarkdownAndJson) {
  RunRecording run(first_run());
  // The arguments contain three backticks, which would close an ordinary code fence early, and the
  // error spans two lines; both need care in Markdown.
  record(run, {R"({"type":"TEXT_MESSAGE_START","messageId":"a-1"})",
               R"({"type":"TEXT_MESSAGE_CONTENT","messageId":"a-1","delta":"Here:"})",
               R"({"type":"TOOL_CALL_START","toolCallId":"c","toolCallName":"execute_python","parentMessageId":"a-1"})",
               R"({"type":"TOOL_CALL_ARGS","toolCallId":"c","delta":"{\"code\":\"```\"}"})",
               R"({"type":"TOOL_CALL_RESULT","messageId":"r","toolCallId":"c","content":"{}"})",
               R"({"type":"RUN_ERROR","message":"Line one\nline two"})"},
         1797530700000);
  auto conv = *store->load("t1").value();
  // The fence around the arguments has four backticks, one more than the longest run inside; the
  // result needs only three. Each line of the error gets its own "> ", so the quote does not break
  // off. The steps are milliseconds apart, so both times print as the same minute.
  EXPECT_EQ(conversation_markdown(conv),
            "# Make the door open\n\n"
            "- Started: 2026-12-17 18:05 UTC\n"
            "- Last activity: 2026-12-17 18:05 UTC\n"
            "- Model: model-a\n"
            "\n## User\n\nMake the door open\n"
            "\n## Assistant\n\nHere:\n"
            "\n### Tool call: execute_python (complete)\n\n````json\n{\"code\":\"```\"}\n````\n"
            "\n### Tool result\n\n```json\n{}\n```\n"
            "\n> Error: Line one\n> line two\n");
  auto exported = conversation_json(conv);
  EXPECT_EQ(exported["id"], "t1");
  // Counts the user text, the answer, the tool result and the error. Unlike the resumed form, the
  // export keeps the error.
  EXPECT_EQ(exported["messageCount"], 4);
  EXPECT_EQ(exported["messages"][1]["toolCalls"][0]["status"], "complete");
  EXPECT_EQ(exported["messages"][3]["role"], "error");
  // The key is absent, not zero, when no run reported usage.
  EXPECT_FALSE(exported.contains("usage"));
}

// Two runs streaming at once from their own threads while a coroutine reads through the writer.
TEST(HistoryWriterTest, RunsFromManyThreadsAreWrittenInOrderAndReadBack) {
  testing::TempEnvironment temp{"drovelith-history-writer"};
  // The folder "sub" does not exist, so opening the store has to create it. The clock is constant,
  // so message order cannot come from the times.
  HistoryWriter writer({temp.root() / "sub" / "conversations.db", [] { return std::int64_t{42}; }, {}});
  // Both conversations use the message ids "u" and "a": an id has to be unique only within its
  // conversation, and the two streams must not mix.
  auto stream = [&](const std::string& thread) {
    auto recorder = writer.begin_run(RunStart{thread, "m", {Message{"u", Role::User, "question " + thread, {}, {}, 0}}});
    recorder->event(R"({"type":"TEXT_MESSAGE_START","messageId":"a"})");
    for (int i = 0; i < 200; ++i) {
      // Each piece is a number and a comma, so a lost, doubled or swapped piece shows in the
      // joined text.
      recorder->event(R"({"type":"TEXT_MESSAGE_CONTENT","messageId":"a","delta":")" + std::to_string(i) + R"(,"})");
    }
    recorder->end();
    // An event sent after end() is dropped; the expected text has no "late" in it.
    recorder->event(R"({"type":"TEXT_MESSAGE_CONTENT","messageId":"a","delta":"late"})");
  };
  std::thread one(stream, "one");
  std::thread two(stream, "two");
  one.join();
  two.join();
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += std::to_string(i) + ",";
  // The closure is a temporary that lives until this whole statement ends. run_coroutine gives
  // back the result, so the coroutine is done by then and its captured references stay valid.
  auto texts = testing::run_coroutine(
      [&]() -> boost::asio::awaitable<std::vector<std::string>> {
        // No flush() comes before this: the call has to run after the writes queued ahead of it,
        // so it sees both runs whole.
        co_return co_await writer.call([](ConversationStore* store) {
          std::vector<std::string> out;
          for (const char* id : {"one", "two"}) out.push_back(store->load(id).value()->messages.at(1).content);
          return out;
        });
      }(),
      2);
  EXPECT_EQ(texts, (std::vector<std::string>{expected, expected}));
}

TEST(HistoryWriterTest, FailuresAreToldOnceUntilAWholeRunIsWrittenAgain) {
  testing::TempEnvironment temp{"drovelith-history-notice"};
  std::mutex mu;
  // Guarded by the mutex because the writer may give notices from its own thread while the test
  // reads the list.
  std::vector<HistoryNotice> notices;
  HistoryWriter writer({temp.root() / "conversations.db", {}, [&](const HistoryNotice& n) {
                          std::lock_guard lock(mu);
                          notices.push_back(n);
                        }});
  auto limit_pages = [&](bool on) {
    testing::run_coroutine([&]() -> boost::asio::awaitable<void> {
      co_await writer.call([on](ConversationStore* store) {
        auto pages = store->database().scalar("PRAGMA page_count").value().value_or(0);
        return store->database().exec("PRAGMA max_page_count = " + std::to_string(on ? pages : 1000000)).ok();
      });
    }());
  };
  // Twenty texts of 3000 characters, 60000 in all, so that the run cannot fit into room left in
  // pages the file already has. The flush makes sure that the run's outcome, and any notice about
  // it, is settled before the limit changes.
  auto big_run = [&](const std::string& id) {
    auto recorder = writer.begin_run(RunStart{id, "m", {}});
    for (int i = 0; i < 20; ++i) {
      recorder->event(R"({"type":"REASONING_MESSAGE_START","messageId":"m)" + std::to_string(i) + R"("})");
      recorder->event(R"({"type":"REASONING_MESSAGE_CONTENT","messageId":"m)" + std::to_string(i) + R"(","delta":")" +
                      std::string(3000, 'x') + R"("})");
    }
    recorder->end();
    writer.flush();
  };
  big_run("warm");  // the file grows its tables first
  limit_pages(true);
  // Both runs fail, but only the first is told: the second follows with no good run in between.
  big_run("full-1");
  big_run("full-2");
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].kind, HistoryNotice::Kind::Write);
    // SQLite's own message for this failure speaks of the database or disk being full, and the
    // notice has to pass that on.
    EXPECT_NE(notices[0].message.find("full"), std::string::npos) << notices[0].message;
  }
  limit_pages(false);
  // A run written whole ends the silence, so the next failure is told again and makes the second
  // notice. The limit is taken anew afterwards because this run made the file grow.
  big_run("fine");
  limit_pages(true);
  big_run("full-3");
  std::lock_guard lock(mu);
  EXPECT_EQ(notices.size(), 2u);
}

TEST(HistoryWriterTest, FileThatCannotBeOpenedIsToldAndCommandsSeeNoStore) {
  testing::TempEnvironment temp{"drovelith-history-noopen"};
  fs::create_directories(temp.root() / "conversations.db");  // a folder where the file should be
  // Counts only notices of kind Open; atomic because the writer may give them from its own thread.
  std::atomic<int> told{0};
  HistoryWriter writer({temp.root() / "conversations.db", {}, [&](const HistoryNotice& n) {
                          if (n.kind == HistoryNotice::Kind::Open) ++told;
                        }});
  // Recording must stay harmless without a store: events are accepted and the run ends as usual,
  // so the chat need not know.
  auto recorder = writer.begin_run(RunStart{"t", "m", {}});
  recorder->event(R"({"type":"TEXT_MESSAGE_START","messageId":"a"})");
  recorder->end();
  const bool none = testing::run_coroutine([&]() -> boost::asio::awaitable<bool> {
    // The function is still called, with a null store, so whatever is passed to call() has to
    // check for null before using it.
    co_return co_await writer.call([](ConversationStore* store) { return store == nullptr; });
  }());
  EXPECT_TRUE(none);
  // The run and the call both find no store, yet the failure is told once.
  EXPECT_EQ(told.load(), 1);
}

// The file damaged under the running writer (its bytes overwritten, or cut off): the first read
// or write that meets the damage moves it aside, a new file is started, the pages are told once,
// a crash report names it, and the chat being recorded is in the new file whole, the run that met
// the damage included.
TEST(HistoryWriterTest, FileDamagedWhileInUseIsSetAsideAndTheChatGoesOnInANewOne) {
  enum class Damage { Overwritten, Truncated };
  enum class MetBy { TheRunsNextWrite, ASearch };
  struct Case {
    const char* name;
    Damage damage;
    MetBy met_by;
  };
  // Each kind of damage is paired with each way of meeting it, since an overwritten file and an
  // empty one fail differently, and a read and a write reach the recovery by different paths.
  const Case cases[] = {
      {"overwritten, met by the run", Damage::Overwritten, MetBy::TheRunsNextWrite},
      {"overwritten, met by a search", Damage::Overwritten, MetBy::ASearch},
      {"truncated, met by the run", Damage::Truncated, MetBy::TheRunsNextWrite},
      {"truncated, met by a search", Damage::Truncated, MetBy::ASearch},
  };
  // One client serves all four cases, so each case compares with the number of reports before it
  // instead of expecting a total of one.
  auto reports = std::make_shared<RecordingCrashReportClient>();
  set_crash_report_client(reports);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempEnvironment temp{"drovelith-history-damaged"};
    const fs::path file = temp.root() / "conversations.db";
    {
      // Earlier conversations, all in the file itself (closing folds the log in).
      auto opened = ConversationStore::open(file, 1);
      ASSERT_TRUE(opened.ok());
      // At 2000 characters each, the 40 conversations hold at least 80000 characters, so the file
      // spans far more pages than the tiny cache set below can keep.
      for (int i = 0; i < 40; ++i) {
        RunRecording old(RunStart{"old-" + std::to_string(i), "m", {Message{"u", Role::User, "old door " + std::string(2000, 'o'), {}, {}, 0}}});
        ASSERT_TRUE(old.begin(*opened->store, i).ok());
        ASSERT_TRUE(old.end(*opened->store, i).ok());
      }
    }
    std::mutex mu;
    std::vector<HistoryNotice> notices;
    // The fixed clock makes the moved file's name predictable: ".corrupt-5000".
    HistoryWriter writer({file, [] { return std::int64_t{5000}; }, [&](const HistoryNotice& n) {
                            std::lock_guard lock(mu);
                            notices.push_back(n);
                          }});
    const std::size_t reported_before = reports->events().size();
    auto recorder = writer.begin_run(RunStart{"live", "m", {Message{"u-1", Role::User, "Make the door open", {}, {}, 0}}});
    recorder->event(R"({"type":"TEXT_MESSAGE_START","messageId":"a-1","role":"assistant"})");
    // The answer is split around the damage: "Use " goes to the old file, "a Timeline." comes
    // afterwards. Only if the first part is carried over can the new file hold the whole sentence.
    recorder->event(R"({"type":"TEXT_MESSAGE_CONTENT","messageId":"a-1","delta":"Use "})");
    // A page cache of a few pages: the store reads the file for each step, as one whose file
    // has outgrown its cache does.
    ASSERT_TRUE(testing::run_coroutine([&]() -> boost::asio::awaitable<bool> {
      // Going through the writer also lets the events queued so far be written first, so the
      // damage falls in the middle of the run. The cache size belongs to the connection, so it
      // must be set on the writer's store.
      co_return co_await writer.call([](ConversationStore* store) { return store->database().exec("PRAGMA cache_size = 1").ok(); });
    }()));
    if (c.damage == Damage::Overwritten) {
      const auto size = fs::file_size(file);
      // Opening for both input and output keeps the file's contents and length; output alone would
      // empty it first, which is the other case.
      std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
      out << std::string(size, 'x');
    } else {
      fs::resize_file(file, 0);
    }
    if (c.met_by == MetBy::ASearch) {
      const bool failed = testing::run_coroutine([&]() -> boost::asio::awaitable<bool> {
        co_return co_await writer.call([](ConversationStore* store) {
          bool any_failed = false;
          // Loading the old conversations one by one forces reads of many pages and stops at the
          // first failure. The search is tried only when all 40 loads succeeded.
          for (int i = 0; i < 40 && !any_failed; ++i) any_failed = !store->load("old-" + std::to_string(i)).ok();
          return any_failed || !store->search("door", 50).ok();
        });
      }());
      // The caller that meets the damage gets the failure; its read is not quietly repeated on the
      // new file.
      EXPECT_TRUE(failed);
    }
    // In the search cases the file has already been replaced when this arrives, and the run goes
    // on in the new one. In the others, the writes from here on are what meet the damage.
    recorder->event(R"({"type":"TEXT_MESSAGE_CONTENT","messageId":"a-1","delta":"a Timeline."})");
    recorder->event(R"({"type":"TEXT_MESSAGE_END","messageId":"a-1"})");
    recorder->event(R"({"type":"RUN_FINISHED","threadId":"live","runId":"r1"})");
    recorder->end();
    writer.flush();

    const fs::path aside = file.string() + ".corrupt-5000";
    {
      std::lock_guard lock(mu);
      // One notice, although several writes or reads may have touched the damaged file.
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(notices[0].kind, HistoryNotice::Kind::Damaged);
      EXPECT_EQ(notices[0].moved_to, aside);
      EXPECT_FALSE(notices[0].message.empty());
    }
    EXPECT_EQ(writer.moved_aside(), std::optional<fs::path>(aside));
    EXPECT_TRUE(fs::exists(aside));
    const auto events = reports->events();
    // Likewise a single crash report for each damaged file.
    ASSERT_EQ(events.size(), reported_before + 1);
    EXPECT_EQ(events.back().tags.at("category"), "history");
    auto live = testing::run_coroutine([&]() -> boost::asio::awaitable<std::optional<Conversation>> {
      co_return co_await writer.call([](ConversationStore* store) { return store->load("live").value(); });
    }());
    ASSERT_TRUE(live);
    // Exactly two: carrying the run over must not store a message twice.
    ASSERT_EQ(live->messages.size(), 2u);
    // The user's message and the title were written before the damage, so their presence shows
    // that the recording is replayed from its start.
    EXPECT_EQ(live->messages[0].content, "Make the door open");
    EXPECT_EQ(live->messages[1].content, "Use a Timeline.");
    EXPECT_EQ(live->summary.title, "Make the door open");
    // The new file is searchable and takes the next run.
    auto found = testing::run_coroutine([&]() -> boost::asio::awaitable<std::size_t> {
      co_return co_await writer.call([](ConversationStore* store) { return store->search("Timeline", 10).value().size(); });
    }());
    // The finished answer is the one text with this word, so a hit proves that the new file's
    // index is filled too.
    EXPECT_EQ(found, 1u);
  }
  // The client is shared by the whole program, so it is taken out again before other tests run.
  set_crash_report_client(nullptr);
}

}  // namespace
}  // namespace drovelith::history
