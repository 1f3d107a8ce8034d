// The conversation store on a real SQLite file in a temporary folder.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "app/history/schema.hpp"
#include "app/history/store.hpp"
#include "tests/support/temp_environment.hpp"

namespace drovelith::history {
namespace {

namespace fs = std::filesystem;

// Runs a conversation store against a real SQLite file and checks what comes back through its own
// calls, and in a few places through plain SQL on the same connection. GoogleTest builds a new
// fixture object for each test, so a test starts with its own folder and no database; tests that
// need an old, newer or damaged file put one at the same path before opening the store. Writes go
// through the store, usually between transaction and commit, and are then read with load, list or
// search. A text takes part in search once its message is finished, or after the next open if it
// was left unfinished.
class HistoryStoreTest : public ::testing::Test {
 protected:
  testing::TempEnvironment temp{"drovelith-history"};
  // Built from temp, so it must stay declared after it: members are initialized in declaration
  // order. The "data" folder is not created here, which leaves making it to the store's open.
  fs::path file = temp.root() / "data" / "conversations.db";

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; a failed open is
  // recorded and gives null, so callers check the pointer before using it. It also fails the test
  // if the file was moved aside, so tests that expect that call ConversationStore::open
  // themselves.
  std::unique_ptr<ConversationStore> open_store(std::int64_t now_ms = 1000) {
    auto opened = ConversationStore::open(file, now_ms);
    EXPECT_TRUE(opened.ok()) << (opened ? "" : opened.error().message);
    if (!opened) return nullptr;
    EXPECT_FALSE(opened->moved_aside);
    return std::move(opened->store);
  }

  // A conversation of one user message and a finished assistant answer.
  static void add_chat(ConversationStore& store, const std::string& id, const std::string& question,
                       const std::string& answer, std::int64_t at_ms) {
    // An ASSERT in a helper returns from the helper only. If a step fails, the test is marked
    // failed but its body goes on with a half-made chat.
    ASSERT_TRUE(store.transaction().ok());
    ASSERT_TRUE(store.ensure_conversation(id, title_from_text(question), at_ms).ok());
    ASSERT_TRUE(store.append_message(id, Message{id + "-u", Role::User, question, {}, {}, at_ms}).ok());
    ASSERT_TRUE(store.append_message(id, Message{id + "-a", Role::Assistant, answer, {}, {}, at_ms}).ok());
    // Sets the activity time that list and search order by, and the model name that the list test
    // reads back.
    ASSERT_TRUE(store.touch(id, at_ms, "gpt-test").ok());
    ASSERT_TRUE(store.commit().ok());
  }

  // Keeps the order of the hits, so comparing the result with an expected list checks the ranking
  // as well as the matches.
  static std::vector<std::string> ids_of(const std::vector<SearchHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.conversation.id);
    return out;
  }
};

TEST_F(HistoryStoreTest, NewFileIsPrivateInWalModeAtTheCurrentVersion) {
  auto store = open_store();
  ASSERT_TRUE(store);
#ifndef _WIN32  // on Windows the file and folder take the user's folder's access list
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the nine permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the folder it made";
#endif
  auto mode = store->database().prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode.ok());
  ASSERT_TRUE(mode->step().value_or(false));
  EXPECT_EQ(mode->text(0), "wal");
  EXPECT_EQ(store->schema_version().value_or(-1), kSchemaVersion);
}

// Writes a run in small pieces, as a streamed answer would arrive, and checks that load joins them
// into whole messages in the order they were added.
TEST_F(HistoryStoreTest, StreamedRunReadsBackAsItWasWritten) {
  auto store = open_store();
  ASSERT_TRUE(store);
  const std::string c = "thread-1";
  ASSERT_TRUE(store->transaction().ok());
  // True means the conversation was made, false that it was already there. The second call must
  // also leave the first title alone, which the title check after load confirms. The value_or
  // fallback is the opposite of the expected answer, so a database error fails the check too.
  EXPECT_TRUE(store->ensure_conversation(c, "Make a door open", 10).value_or(false));
  EXPECT_FALSE(store->ensure_conversation(c, "another title", 11).value_or(true));
  ASSERT_TRUE(store->append_message(c, Message{"u1", Role::User, "Make a door open", {}, {}, 10}).ok());
  // The last argument, false, leaves the message open: it starts empty and append_text adds to it,
  // here "think" and "ing" to give "thinking".
  ASSERT_TRUE(store->append_message(c, Message{"r1", Role::Reasoning, "", {}, {}, 11}, false).ok());
  EXPECT_TRUE(store->append_text(c, "r1", "think").value_or(false));
  EXPECT_TRUE(store->append_text(c, "r1", "ing").value_or(false));
  ASSERT_TRUE(store->append_message(c, Message{"a1", Role::Assistant, "", {}, {}, 12}, false).ok());
  EXPECT_TRUE(store->append_text(c, "a1", "I will ").value_or(false));
  EXPECT_TRUE(store->append_text(c, "a1", "search.").value_or(false));
  // Appending to an id that does not exist is reported as false, not as an error, and makes no
  // message: the count below stays at six.
  EXPECT_FALSE(store->append_text(c, "nobody", "x").value_or(true));
  ASSERT_TRUE(store->add_tool_call(c, "a1", "call-1", "search_blueprint_nodes", 13).ok());
  // The pieces are not valid JSON on their own. They are joined as plain text into
  // {"query":"door"}.
  EXPECT_TRUE(store->append_tool_arguments(c, "call-1", "{\"query\":").value_or(false));
  EXPECT_TRUE(store->append_tool_arguments(c, "call-1", "\"door\"}").value_or(false));
  // A tool call whose parent message is new makes that (empty) assistant message.
  ASSERT_TRUE(store->add_tool_call(c, "a2", "call-2", "execute_python", 14).ok());
  ASSERT_TRUE(store->append_message(c, Message{"t1", Role::Tool, "{\"nodes\":[]}", {}, "call-1", 15}).ok());
  ASSERT_TRUE(store->set_tool_status(c, "call-1", "complete").ok());
  // Touches only calls still open: call-1 was set to complete just before and keeps that status,
  // while call-2 becomes interrupted.
  ASSERT_TRUE(store->interrupt_open_tool_calls(c).ok());
  ASSERT_TRUE(store->append_message(c, Message{"e1", Role::Error, "Generation cancelled by user", {}, {}, 16}).ok());
  ASSERT_TRUE(store->finish_message(c, "a1").ok());
  ASSERT_TRUE(store->touch(c, 16, "model-x").ok());
  // Usage adds up over calls: 100 + 5 = 105 input tokens and 20 + 1 = 21 output tokens.
  ASSERT_TRUE(store->add_usage(c, Usage{100, 20}).ok());
  ASSERT_TRUE(store->add_usage(c, Usage{5, 1}).ok());
  ASSERT_TRUE(store->commit().ok());

  // Two layers to check: the outer result fails on a database error, the inner optional is empty
  // when there is no such conversation.
  auto loaded = store->load(c);
  ASSERT_TRUE(loaded.ok());
  ASSERT_TRUE(loaded->has_value());
  const Conversation& conv = **loaded;
  EXPECT_EQ(conv.summary.title, "Make a door open");
  EXPECT_EQ(conv.summary.model, "model-x");
  EXPECT_EQ(conv.summary.created_ms, 10);
  EXPECT_EQ(conv.summary.updated_ms, 16);
  // Six with a2, which no append_message call made; it came from the tool call that named it as
  // parent.
  EXPECT_EQ(conv.summary.message_count, 6);
  ASSERT_TRUE(conv.summary.usage);
  EXPECT_EQ(conv.summary.usage->input_tokens, 105);
  EXPECT_EQ(conv.summary.usage->output_tokens, 21);

  // Tool calls are flattened into one string each, so a mismatch prints readably. A call without
  // arguments shows two colons in a row, as call-2 does.
  struct Expected {
    std::string id;
    Role role;
    std::string content;
    std::string tool_call_id;
    std::vector<std::string> calls;  // id:name:arguments:status
  };
  const std::vector<Expected> expected = {
      {"u1", Role::User, "Make a door open", "", {}},
      {"r1", Role::Reasoning, "thinking", "", {}},
      {"a1", Role::Assistant, "I will search.", "", {"call-1:search_blueprint_nodes:{\"query\":\"door\"}:complete"}},
      {"a2", Role::Assistant, "", "", {"call-2:execute_python::interrupted"}},
      {"t1", Role::Tool, "{\"nodes\":[]}", "call-1", {}},
      {"e1", Role::Error, "Generation cancelled by user", "", {}},
  };
  // Must be an ASSERT: the loop below indexes both lists by the same i.
  ASSERT_EQ(conv.messages.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& m = conv.messages[i];
    EXPECT_EQ(m.id, expected[i].id);
    EXPECT_EQ(m.role, expected[i].role) << m.id;
    EXPECT_EQ(m.content, expected[i].content) << m.id;
    EXPECT_EQ(m.tool_call_id, expected[i].tool_call_id) << m.id;
    std::vector<std::string> calls;
    for (const auto& call : m.tool_calls) calls.push_back(call.id + ":" + call.name + ":" + call.arguments + ":" + call.status);
    EXPECT_EQ(calls, expected[i].calls) << m.id;
  }
  EXPECT_FALSE(store->load("missing").value().has_value());
}

// The chats get times 100 to 104, so after c1 is touched at 500 the order is c1, c4, c3, c2, c0.
// The two arguments of list are how many to skip and how many to return.
TEST_F(HistoryStoreTest, ListIsNewestActivityFirstAndPaged) {
  auto store = open_store();
  ASSERT_TRUE(store);
  for (int i = 0; i < 5; ++i) add_chat(*store, "c" + std::to_string(i), "question " + std::to_string(i), "answer", 100 + i);
  // Activity moves c1 to the top.
  ASSERT_TRUE(store->touch("c1", 500).ok());
  auto first = store->list(0, 2);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->items.size(), 2u);
  EXPECT_EQ(first->items[0].id, "c1");
  EXPECT_EQ(first->items[1].id, "c4");
  EXPECT_EQ(first->items[0].message_count, 2);
  // The touch at 500 gave no model, and the one stored by add_chat is still there.
  EXPECT_EQ(first->items[0].model, "gpt-test");
  // Usage is absent until add_usage is called, which differs from a usage of zero.
  EXPECT_FALSE(first->items[0].usage);
  EXPECT_TRUE(first->has_more);
  // Skipping four of five leaves c0 alone, so the page is short and has_more is false.
  auto last = store->list(4, 2);
  ASSERT_TRUE(last.ok());
  ASSERT_EQ(last->items.size(), 1u);
  EXPECT_EQ(last->items[0].id, "c0");
  EXPECT_FALSE(last->has_more);
  // Starting past the end gives an empty page, not an error.
  EXPECT_TRUE(store->list(10, 2)->items.empty());
}

TEST_F(HistoryStoreTest, SearchFindsTitlesAndTextsByAnyPartOfAWord) {
  auto store = open_store();
  ASSERT_TRUE(store);
  add_chat(*store, "door", "Make the door open", "Use a Timeline node on the DoorMesh", 100);
  add_chat(*store, "light", "Lights flicker", "Set the PointLight intensity", 200);
  add_chat(*store, "zh", "蓝图怎么调试", "在蓝图编辑器里设置断点", 300);
  add_chat(*store, "odd", "100% \"quoted\" a_b", "nothing else", 400);
  // An unfinished answer is not searchable until it is finished.
  ASSERT_TRUE(store->append_message("light", Message{"late", Role::Assistant, "Spotlight cone", {}, {}, 500}, false).ok());

  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  // The ids are compared in order. For "the", light (activity at 200) must come before door (100).
  const std::vector<Case> cases = {
      {"timeline", {"door"}},           // a word of a message, case folded
      {"meSH", {"door"}},               // part of a word
      {"door", {"door"}},               // title and text of one conversation give one hit
      {"light", {"light"}},
      {"the", {"light", "door"}},       // newest activity first
      {"timeline doormesh", {"door"}},  // every term
      {"timeline intensity", {}},       // terms in different conversations
      {"蓝图", {"zh"}},                 // two characters: below a trigram, still found
      {"设置断点", {"zh"}},
      {"a_b", {"odd"}},                 // LIKE wildcards are plain characters
      {"ab", {}},
      {"100%", {"odd"}},
      {"\"quoted\"", {"odd"}},          // quotation marks are plain characters
      {"spotlight", {}},
      {"   ", {}},
  };
  for (const auto& c : cases) {
    auto hits = store->search(c.query, 20);
    ASSERT_TRUE(hits.ok()) << c.query << ": " << hits.error().message;
    EXPECT_EQ(ids_of(*hits), c.ids) << c.query;
  }
  // Finishing the message is what makes its text searchable; the same query gave nothing in the
  // loop above.
  ASSERT_TRUE(store->finish_message("light", "late").ok());
  EXPECT_EQ(ids_of(store->search("spotlight", 20).value()), std::vector<std::string>{"light"});

  auto hit = store->search("timeline", 20).value();
  ASSERT_EQ(hit.size(), 1u);
  // This text is short enough to be returned whole, with no ellipsis at either end.
  EXPECT_EQ(hit[0].snippet, "Use a Timeline node on the DoorMesh");
}

TEST_F(HistoryStoreTest, SearchStopsAtTheNewestMatches) {
  auto store = open_store();
  ASSERT_TRUE(store);
  // The three queries below match every chat, by different ways: "blueprint" stands in both title
  // and question, "节点" is shorter than a trigram, and "text" stands in the answer.
  for (int i = 0; i < 6; ++i) add_chat(*store, "c" + std::to_string(i), "blueprint " + std::to_string(i), "节点 text", 100 + i);
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  // The limit counts conversations, not matching texts. "blueprint" matches c5 twice, in title and
  // question, yet the second hit must be c4.
  for (const auto& c : std::vector<Case>{{"blueprint", {"c5", "c4"}}, {"节点", {"c5", "c4"}}, {"text", {"c5", "c4"}}}) {
    EXPECT_EQ(ids_of(store->search(c.query, 2).value()), c.ids) << c.query;
  }
}

// A term of one or two characters is placed through the index's pieces and the texts' last
// characters: at every place in a text, in texts shorter than a piece, in titles, after a
// rename, with Latin letters in any case, and in other scripts.
TEST_F(HistoryStoreTest, ShortTermsAreFoundWhereverTheyStand) {
  auto store = open_store();
  ASSERT_TRUE(store);
  add_chat(*store, "ends", "first question", "middle xy then tail QZ", 100);
  add_chat(*store, "tiny", "k", "ok", 200);
  add_chat(*store, "zh", "碰撞检测", "设置材质", 300);
  add_chat(*store, "cyr", "Привет", "Ёж", 400);
  add_chat(*store, "title", "Renamed later", "nothing", 500);
  // The new title ends in other characters than the old one, so "wj" is found only if the rename
  // also updates what short terms are looked up in.
  ASSERT_TRUE(store->rename("title", "Chat about Wj").ok());
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"fi", {"ends"}},        // the start of a text
      {"xy", {"ends"}},        // the middle
      {"qz", {"ends"}},        // the last two characters, any case
      {"Z", {"ends"}},         // the last character
      {"l Q", {"ends"}},       // two terms in one text
      {"k", {"tiny"}},         // a text of one character
      {"OK", {"tiny"}},        // a text of two characters
      {"wj", {"title"}},       // the end of a renamed title
      {"质", {"zh"}},          // the last character of a Chinese text
      {"碰撞", {"zh"}},
      {"测", {"zh"}},          // the second to last character
      {"ёж", {}},              // other scripts keep their case
      {"Ёж", {"cyr"}},
      {"ет", {"cyr"}},
      {"无有", {}},
      {"q", {"ends"}},
      {"xy 无", {}},
  };
  for (const auto& c : cases) {
    auto hits = store->search(c.query, 20);
    ASSERT_TRUE(hits.ok()) << c.query << ": " << hits.error().message;
    EXPECT_EQ(ids_of(*hits), c.ids) << c.query;
  }
  ASSERT_TRUE(store->remove("ends").ok());
  EXPECT_TRUE(store->search("qz", 20).value().empty());
  // Four conversations of two messages remain, so 4 × 2 = 8 rows: removing "ends" must take its
  // rows out of this table as well.
  EXPECT_EQ(store->database().scalar("SELECT count(*) FROM message_ends").value().value_or(-1), 8);
}

// A short term that no text holds is answered without reading the texts: the work SQLite does
// stays the same for 20 conversations and for 2,000.
TEST_F(HistoryStoreTest, AShortTermFoundNowhereReadsNoText) {
  auto store = open_store();
  ASSERT_TRUE(store);
  // Counts the work of one search, in units of about 100 SQLite virtual machine instructions. That
  // is steadier than measuring time, which varies with the machine and its load. It also checks
  // that the term really is found nowhere.
  auto steps_of_search = [&](std::string_view query) {
    std::uint64_t steps = 0;
    // SQLite calls the handler after about every 100 instructions. Returning 0 lets the query go
    // on; any other value would interrupt it.
    sqlite3_progress_handler(
        store->database().handle(), 100,
        [](void* counter) {
          ++*static_cast<std::uint64_t*>(counter);
          return 0;
        },
        &steps);
    EXPECT_TRUE(store->search(query, 50).value().empty()) << query;
    // Takes the handler off before the lambda returns, because SQLite would otherwise keep a
    // pointer to the local counter.
    sqlite3_progress_handler(store->database().handle(), 0, nullptr, nullptr);
    return steps;
  };
  // Lives outside grow_to so that a later call goes on from where the last one stopped:
  // grow_to(2000) after grow_to(20) adds 1,980 conversations.
  int made = 0;
  auto grow_to = [&](int count) {
    // One transaction for the whole batch, which spares a commit per write.
    ASSERT_TRUE(store->transaction().ok());
    for (; made < count; ++made) {
      const std::string id = "c" + std::to_string(made);
      ASSERT_TRUE(store->ensure_conversation(id, "Blueprint question " + id, made).ok());
      ASSERT_TRUE(store->append_message(id, Message{id + "-u", Role::User, "How do I spawn an actor " + id, {}, {}, made}).ok());
      ASSERT_TRUE(store->append_message(id, Message{id + "-a", Role::Assistant, "Use SpawnActor 蓝图节点 " + id, {}, {}, made}).ok());
    }
    ASSERT_TRUE(store->commit().ok());
  };
  grow_to(20);
  // The larger of two counts is the base, since a Chinese and a Latin term may take different
  // amounts of work.
  const auto few = std::max(steps_of_search("无有"), steps_of_search("qj"));
  grow_to(2000);
  for (const char* query : {"无有", "qj", "j"}) {
    const auto many = steps_of_search(query);
    // With 10 units for the small store the limit is 10 * 2 + 20 = 40. The added 20 keeps the
    // limit usable when the small count is near zero, while reading 100 times as many texts would
    // go far past it.
    EXPECT_LE(many, few * 2 + 20) << query << ": " << few << " steps for 20 conversations, " << many << " for 2,000";
  }
}

TEST_F(HistoryStoreTest, SnippetIsCutAroundTheMatchOnCharacterBoundaries) {
  auto store = open_store();
  ASSERT_TRUE(store);
  // The match has 280 bytes before it (40 times two three-byte characters and a space) and 420
  // after it, so the snippet has to be cut on both sides.
  std::string answer;
  for (int i = 0; i < 40; ++i) answer += "蓝图 ";
  answer += "needle";
  for (int i = 0; i < 60; ++i) answer += " 节点";
  add_chat(*store, "long", "q", answer, 100);
  auto hits = store->search("needle", 5).value();
  ASSERT_EQ(hits.size(), 1u);
  const auto& s = hits[0].snippet;
  // rfind with position 0 looks only at the start, so this is a starts-with test.
  EXPECT_EQ(s.rfind("…", 0), 0u);
  EXPECT_NE(s.find("needle"), std::string::npos);
  // The ellipsis takes three bytes in UTF-8, hence the 3.
  EXPECT_EQ(s.substr(s.size() - 3), "…");
  EXPECT_LT(s.size(), answer.size());
}

TEST_F(HistoryStoreTest, RenameAndRemove) {
  auto store = open_store();
  ASSERT_TRUE(store);
  add_chat(*store, "a", "first question", "first answer", 100);
  add_chat(*store, "b", "second question", "second answer", 200);
  EXPECT_TRUE(store->rename("a", "Renamed chat").value_or(false));
  // Renaming an unknown id gives false, not an error, as a second remove does below.
  EXPECT_FALSE(store->rename("missing", "x").value_or(true));
  EXPECT_EQ(store->load("a").value()->summary.title, "Renamed chat");
  EXPECT_EQ(ids_of(store->search("renamed", 20).value()), std::vector<std::string>{"a"});
  EXPECT_TRUE(store->search("first question", 20).value().size() == 1);  // the message still holds it
  // Renaming does not count as activity.
  EXPECT_EQ(store->list(0, 10)->items[0].id, "b");

  EXPECT_TRUE(store->remove("a").value_or(false));
  EXPECT_FALSE(store->remove("a").value_or(true));
  EXPECT_FALSE(store->load("a").value().has_value());
  EXPECT_TRUE(store->search("first", 20).value().empty());
  EXPECT_TRUE(store->search("renamed", 20).value().empty());
  // Only the two messages of b remain. Counting the table shows that the rows of a are gone, not
  // just hidden from load and search.
  EXPECT_EQ(store->database().scalar("SELECT count(*) FROM messages").value().value_or(-1), 2);
  // The id may be used again.
  add_chat(*store, "a", "again", "again", 300);
  EXPECT_EQ(store->list(0, 10)->items.size(), 2u);
}

TEST_F(HistoryStoreTest, OlderSchemaIsMigratedKeepingItsConversations) {
  // SQLite creates a missing file but not a missing folder, and here the file is opened before any
  // store has made the folder.
  fs::create_directories(file.parent_path());
  {
    auto db = Database::open(file);
    ASSERT_TRUE(db.ok());
    // Stops at version 1, so the file has the tables as they were then. The inner block closes
    // this connection before the store opens the file.
    ASSERT_TRUE(migrate(*db, 1).ok());
    // The row numbers are written out and rely on new tables counting from 1: the conversation is
    // 1, the messages are 1 and 2, and the tool call hangs on message 2.
    ASSERT_TRUE(db->exec("INSERT INTO conversations(id, title, created_ms, updated_ms) VALUES ('old', 'Old chat', 5, 6);"
                         "INSERT INTO messages(conversation, message_id, role, content, created_ms) VALUES "
                         "  (1, 'm1', 'user', 'How do I spawn actors', 5), (1, 'm2', 'assistant', 'Use SpawnActor', 6);"
                         "INSERT INTO tool_calls(message, conversation, call_id, name, arguments, status) VALUES "
                         "  (2, 1, 'k1', 'execute_python', '{}', 'complete');")
                    .ok());
  }
  auto store = open_store();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->schema_version().value_or(-1), kSchemaVersion);
  auto old = store->load("old").value();
  ASSERT_TRUE(old);
  EXPECT_EQ(old->summary.title, "Old chat");
  // A conversation from before usage was stored reads as having none, not as zero tokens.
  EXPECT_FALSE(old->summary.usage);
  ASSERT_EQ(old->messages.size(), 2u);
  ASSERT_EQ(old->messages[1].tool_calls.size(), 1u);
  // These rows were inserted with plain SQL, not through append_message, and must still be found
  // after the upgrade.
  EXPECT_EQ(ids_of(store->search("spawnactor", 10).value()), std::vector<std::string>{"old"});
  EXPECT_EQ(ids_of(store->search("old chat", 10).value()), std::vector<std::string>{"old"});
  // The ends of the texts and titles the file held: short terms at the end are found.
  for (const char* term : {"rs", "or", "at", "t"}) EXPECT_EQ(ids_of(store->search(term, 10).value()), std::vector<std::string>{"old"}) << term;
  // New writes use the new columns.
  ASSERT_TRUE(store->add_usage("old", Usage{3, 4}).ok());
  EXPECT_EQ(store->load("old").value()->summary.usage->output_tokens, 4);
}

// A file from a newer program must not be taken for a damaged one: open fails, names the version
// it found, and neither moves nor changes the file.
TEST_F(HistoryStoreTest, NewerSchemaIsRefusedAndLeftAlone) {
  fs::create_directories(file.parent_path());
  {
    auto db = Database::open(file);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(migrate(*db, kSchemaVersion).ok());
    // The tables are the current ones; only the stored number is raised, so the refusal can come
    // from nothing else.
    ASSERT_TRUE(db->exec("UPDATE schema_version SET version = 99").ok());
  }
  auto opened = ConversationStore::open(file, 1000);
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.error().message.find("99"), std::string::npos);
  // 1000 is the time passed to open, and a file moved aside would carry it in its name.
  EXPECT_FALSE(fs::exists(file.string() + ".corrupt-1000"));
  // Opened as a bare database because the store refuses this file.
  auto db = Database::open(file);
  EXPECT_EQ(db->scalar("SELECT version FROM schema_version").value().value_or(0), 99);
}

TEST_F(HistoryStoreTest, DamagedFileIsMovedAsideAndANewOneMade) {
  struct Case {
    const char* name;
    std::string contents;
  };
  std::string truncated;
  {
    // A real database cut in the middle of its second page.
    auto store = open_store();
    // Fifty chats with texts of 300 characters make the file much longer than the 5,000 bytes kept
    // below.
    for (int i = 0; i < 50; ++i) add_chat(*store, "c" + std::to_string(i), std::string(300, 'q'), std::string(300, 'a'), i);
    // The store must be closed before the file is read. In WAL mode recent commits may still be in
    // the log, and SQLite copies them into the main file when the last connection closes.
    store.reset();
    std::ifstream in(file, std::ios::binary);
    truncated.assign(std::istreambuf_iterator<char>(in), {});
    truncated.resize(5000);
  }
  const std::vector<Case> cases = {
      {"not a database", std::string(8192, 'x')},
      {"a cut database", truncated},
  };
  std::int64_t now = 2000;
  for (const auto& c : cases) {
    // A new time for each case gives each moved file its own name, ending in 2001 and then 2002.
    ++now;
    // Clears what the store of the previous round may have left beside the file; removing a
    // missing file is no error.
    fs::remove(file.string() + "-wal");
    fs::remove(file.string() + "-shm");
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << c.contents;
    }
    // A stale log beside it must not be replayed into the new file (the open below would fail).
    {
      std::ofstream out(file.string() + "-wal", std::ios::binary | std::ios::trunc);
      out << std::string(4096, 'w');
    }
    auto opened = ConversationStore::open(file, now);
    ASSERT_TRUE(opened.ok()) << c.name << ": " << opened.error().message;
    const fs::path aside = file.string() + ".corrupt-" + std::to_string(now);
    ASSERT_TRUE(opened->moved_aside) << c.name;
    EXPECT_EQ(*opened->moved_aside, aside);
    EXPECT_TRUE(fs::exists(aside)) << c.name;
    // The store belongs to opened and is closed at the end of this round, before the next one
    // overwrites the file.
    auto& store = *opened->store;
    EXPECT_TRUE(store.list(0, 10)->items.empty()) << c.name;
    // Shows that the new file can be written as well as opened.
    add_chat(store, "fresh", "works again", "yes", 1);
    EXPECT_EQ(store.list(0, 10)->items.size(), 1u) << c.name;
  }
}

// Closes a store with a message never finished and a tool call never completed, as after a program
// that stopped in the middle of an answer. The next open must make the text searchable and mark
// the call as interrupted.
TEST_F(HistoryStoreTest, TextsLeftUnfinishedAreIndexedAtTheNextOpen) {
  {
    auto store = open_store();
    ASSERT_TRUE(store->transaction().ok());
    ASSERT_TRUE(store->ensure_conversation("c", "question", 1).ok());
    ASSERT_TRUE(store->append_message("c", Message{"a", Role::Assistant, "half an ans", {}, {}, 1}, false).ok());
    ASSERT_TRUE(store->add_tool_call("c", "a", "call", "execute_python", 1).ok());
    ASSERT_TRUE(store->commit().ok());
    EXPECT_TRUE(store->search("half", 5).value().empty());
  }
  auto store = open_store();
  EXPECT_EQ(ids_of(store->search("half", 5).value()), std::vector<std::string>{"c"});
  EXPECT_EQ(store->load("c").value()->messages[0].tool_calls[0].status, "interrupted");
}

TEST_F(HistoryStoreTest, FullDiskFailsTheWriteAndLeavesTheCommittedOnes) {
  auto store = open_store();
  ASSERT_TRUE(store);
  add_chat(*store, "kept", "kept question", "kept answer", 1);
  // Taken after the first chat is stored, so the limit set next leaves room for one more page
  // whatever size the schema has.
  auto pages = store->database().scalar("PRAGMA page_count").value().value_or(0);
  // This limit belongs to the connection, so it has to be set on the store's own.
  ASSERT_TRUE(store->database().exec("PRAGMA max_page_count = " + std::to_string(pages + 1)).ok());
  ASSERT_TRUE(store->transaction().ok());
  ASSERT_TRUE(store->ensure_conversation("big", "big", 2).ok());
  // Starts out as ok, which lets the loop below begin.
  SqliteResult<void> result;
  // A hundred texts of 4,000 characters cannot fit in one more page, so a write has to fail before
  // the loop runs out. The loop ends at that write and keeps its error.
  for (int i = 0; i < 100 && result.ok(); ++i) {
    result = store->append_message("big", Message{"m" + std::to_string(i), Role::User, std::string(4000, 'x'), {}, {}, 2});
  }
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().primary(), SQLITE_FULL);
  // Drops the whole transaction, including the conversation and any messages that were stored
  // before the space ran out.
  store->rollback();
  EXPECT_EQ(ids_of(store->search("kept", 5).value()), std::vector<std::string>{"kept"});
  EXPECT_FALSE(store->load("big").value().has_value());
}

// Needs no file, so it does without the fixture. Runs of white space become one space, the ends
// are trimmed and the title stops at 60 characters: 59 letters and "蓝" make 60 characters but 62
// bytes.
TEST(HistoryTitle, FirstUserMessageMadeIntoATitle) {
  struct Case {
    std::string text;
    std::string title;
  };
  const std::vector<Case> cases = {
      {"  Make the\n\tdoor   open  ", "Make the door open"},
      {std::string(70, 'a'), std::string(60, 'a')},
      {std::string(59, 'a') + "蓝图", std::string(59, 'a') + "蓝"},  // cut by characters, not bytes
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(title_from_text(c.text), c.title) << c.text;
}

#ifndef _WIN32  // a forked writer
// A child writes one step per transaction and reports each commit on a pipe; it is killed in the
// middle of its writes. The file then opens and holds every step the child reported.
TEST_F(HistoryStoreTest, KilledWriterLeavesEveryCommittedStep) {
  { auto made = open_store(); }
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // The store that made the file is already closed here. An SQLite connection must not be carried
  // over a fork, so the child opens its own.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves this branch only by _exit or by being killed. _exit skips destructors and
  // exit handlers, so the child neither cleans up the parent's temporary folder nor goes on with
  // the tests. The codes 3 to 6 tell which stage failed.
  if (child == 0) {
    ::close(report[0]);
    auto opened = ConversationStore::open(file, 1);
    if (!opened) ::_exit(3);
    auto& store = *opened->store;
    if (!store.transaction() || !store.ensure_conversation("run", "run", 1) ||
        !store.append_message("run", Message{"a", Role::Assistant, "", {}, {}, 1}, false) || !store.commit()) {
      ::_exit(4);
    }
    // Has no end condition; the parent's kill stops it.
    for (std::uint32_t step = 0;; ++step) {
      // Each piece carries its number, as in "<0><1><2>", so a lost, repeated or misplaced step
      // shows in the text.
      const std::string delta = "<" + std::to_string(step) + ">";
      if (!store.transaction() || !store.append_text("run", "a", delta) || !store.touch("run", step) || !store.commit()) {
        ::_exit(5);
      }
      // Reported only after the commit has succeeded, so a number on the pipe stands for a step
      // that is in the database. Writes this small go into a pipe whole, so the parent never sees
      // part of a number.
      if (::write(report[1], &step, sizeof step) != sizeof step) ::_exit(6);
    }
  }
  ::close(report[1]);
  std::uint32_t last = 0;
  std::uint32_t seen = 0;
  while (seen < 2000) {
    // The parent has closed its own writing end, so if the child exits early this read returns 0
    // and the test fails instead of waiting forever.
    ASSERT_EQ(::read(report[0], &last, sizeof last), static_cast<ssize_t>(sizeof last));
    ++seen;
  }
  ::kill(child, SIGKILL);
  // Steps committed after the last one read are also in the file; drain their reports.
  while (::read(report[0], &last, sizeof last) == static_cast<ssize_t>(sizeof last)) {
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(report[0]);
  // Makes sure the child died from the signal and did not leave by itself with one of its error
  // codes.
  ASSERT_TRUE(WIFSIGNALED(status));

  // Also checks, inside open_store, that the file left by the kill was not taken for a damaged
  // one.
  auto store = open_store();
  ASSERT_TRUE(store);
  auto conv = store->load("run").value();
  ASSERT_TRUE(conv);
  const std::string& text = conv->messages.at(0).content;
  std::string expected;
  // After the drain, last is the highest step reported. With last = 2 the text must begin with
  // "<0><1><2>".
  for (std::uint32_t step = 0; step <= last; ++step) expected += "<" + std::to_string(step) + ">";
  // Every reported step is there in order; at most the one step being committed when the kill
  // came (not yet reported) may follow.
  ASSERT_GE(text.size(), expected.size());
  EXPECT_EQ(text.substr(0, expected.size()), expected);
  // With last = 1999 the extra text may be at most the six characters of "<2000>".
  EXPECT_LE(text.size() - expected.size(), ("<" + std::to_string(last + 1) + ">").size());
  // The time was set to the step number in the same transaction as the text, so it cannot lag
  // behind the last reported step.
  EXPECT_GE(conv->summary.updated_ms, static_cast<std::int64_t>(last));
  // The unfinished text was indexed on this open.
  EXPECT_EQ(ids_of(store->search("<0>", 5).value()), std::vector<std::string>{"run"});
}
#endif

}  // namespace
}  // namespace drovelith::history
