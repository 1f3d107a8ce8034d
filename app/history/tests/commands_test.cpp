// The history's page commands against a writer on a real file in a temporary folder.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "app/history/commands.hpp"
#include "tests/support/run_coroutine.hpp"
#include "tests/support/temp_environment.hpp"

namespace drovelith::history {
namespace {

namespace fs = std::filesystem;

// A text that does not parse fails the test without stopping it and gives a null value, so the
// comparison it feeds fails too.
json::Value parsed_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// Members are destroyed in reverse order: history goes first, while the clock its callback reads
// still exists.
class HistoryCommandsTest : public ::testing::Test {
 protected:
  testing::TempEnvironment temp{"drovelith-history-cmd"};
  // Atomic because the tests move it while the writer, which has a thread of its own, may read it.
  std::atomic<std::int64_t> clock_ms{1797530700000};  // 2026-12-17 18:05 UTC
  SharedHistory history = std::make_shared<HistoryWriter>(
      HistoryWriter::Options{temp.root() / "conversations.db", [this] { return clock_ms.load(); }, {}});

  app::CommandResult run(boost::asio::awaitable<app::CommandResult> command) {
    return testing::run_coroutine(std::move(command), 2);
  }
  json::Value ok(boost::asio::awaitable<app::CommandResult> command) {
    auto result = run(std::move(command));
    EXPECT_TRUE(result.ok()) << (result ? "" : result.error());
    return result ? *result : json::Value();
  }

  // A chat of one question and one streamed answer, `minutes` after the fixed start.
  void chat(const std::string& id, const std::string& question, const std::string& answer, int minutes) {
    // Chat "c", at minute 2, gets 1797530700000 + 120000 = 1797530820000, the time the list test
    // expects. The clock then stands still, so creation and last activity are equal.
    clock_ms = 1797530700000 + minutes * 60000;
    auto recorder = history->begin_run(RunStart{id, "model-x", {Message{id + "-u", Role::User, question, {}, {}, 0}}});
    recorder->event(R"({"type":"TEXT_MESSAGE_START","messageId":")" + id + R"(-a"})");
    // dump() adds the quotes and the escapes itself, so the answer is joined in without quotes
    // around it.
    recorder->event(R"({"type":"TEXT_MESSAGE_CONTENT","messageId":")" + id + R"(-a","delta":)" +
                    json::Value(answer).dump() + "}");
    // No TEXT_MESSAGE_END is sent; the answer becomes searchable because the run's end finishes
    // texts still open.
    recorder->event(R"({"type":"RUN_FINISHED"})");
    recorder->end();
    // Waits for the queued writes, so a test can read the chat at once and the next chat moves the
    // clock only after this one is stored.
    history->flush();
  }

  // Keeps the order of the result, so comparing ids checks the sorting as well.
  static std::vector<std::string> ids(const json::Value& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e["id"].get<std::string>());
    return out;
  }
};

TEST_F(HistoryCommandsTest, ListSearchAndOpen) {
  chat("a", "Open the door", "Use a Timeline", 0);
  chat("b", "Lights", "PointLight intensity", 1);
  chat("c", "蓝图调试", "设置断点", 2);

  auto first = ok(list_conversations(std::nullopt, 2u, history));
  EXPECT_EQ(ids(first["items"]), (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(first["hasMore"], true);
  // The whole object is compared, which also proves that "usage" is left out when no run reported
  // any.
  EXPECT_EQ(first["items"][0], parsed_json(R"({"id":"c","title":"蓝图调试","model":"model-x",
      "createdAt":1797530820000,"updatedAt":1797530820000,"messageCount":2})"));
  auto rest = ok(list_conversations(2u, 2u, history));
  EXPECT_EQ(ids(rest["items"]), (std::vector<std::string>{"a"}));
  EXPECT_EQ(rest["hasMore"], false);

  auto hits = ok(search_conversations("timeline", std::nullopt, history));
  ASSERT_EQ(ids(hits), (std::vector<std::string>{"a"}));
  EXPECT_EQ(hits[0]["snippet"], "Use a Timeline");
  // Two characters are fewer than a trigram, so a plain index lookup cannot match this term; it
  // checks the handling of short terms.
  EXPECT_EQ(ids(ok(search_conversations("断点", std::nullopt, history))), (std::vector<std::string>{"c"}));

  auto opened = ok(open_conversation("b", history));
  EXPECT_EQ(opened["conversation"]["title"], "Lights");
  EXPECT_EQ(opened["messages"], parsed_json(R"([{"id":"b-u","role":"user","content":"Lights"},
      {"id":"b-a","role":"assistant","content":"PointLight intensity"}])"));
  // An unknown id is a success with a null value, not an error.
  EXPECT_TRUE(ok(open_conversation("none", history)).is_null());
}

TEST_F(HistoryCommandsTest, RenameAndDelete) {
  chat("a", "Open the door", "ok", 0);
  EXPECT_EQ(ok(rename_conversation("a", "  Door  ", history)), true);
  EXPECT_EQ(ok(open_conversation("a", history))["conversation"]["title"], "Door");
  EXPECT_EQ(ok(rename_conversation("missing", "x", history)), false);
  // A title of white space only has nothing left after trimming and is refused, unlike a missing
  // conversation, which gives false.
  auto empty = run(rename_conversation("a", " \t", history));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), kEmptyTitle);
  // A title that is too long is cut to kMaxTitleLength, not refused.
  ok(rename_conversation("a", std::string(300, 'x'), history));
  EXPECT_EQ(ok(open_conversation("a", history))["conversation"]["title"], std::string(kMaxTitleLength, 'x'));

  EXPECT_EQ(ok(delete_conversation("a", history)), true);
  EXPECT_EQ(ok(delete_conversation("a", history)), false);
  EXPECT_TRUE(ok(list_conversations(std::nullopt, std::nullopt, history))["items"].empty());
}

TEST_F(HistoryCommandsTest, ExportWritesAPrivateFileAndGivesItsContent) {
  chat("0123456789", "How: a/b?", "Answer", 0);
  // The folder does not exist yet: the export has to create it.
  const fs::path folder = temp.root() / "exports";
  struct Case {
    std::string format;
    std::string name;
  };
  // In the name, ":", "/" and "?" each become "_", and the ten-character id is cut to its first
  // eight.
  for (const auto& c : std::vector<Case>{{"markdown", "How_ a_b_-01234567.md"}, {"json", "How_ a_b_-01234567.json"}}) {
    auto out = ok(export_conversation("0123456789", c.format, folder, history));
    const fs::path file = folder / c.name;
    EXPECT_EQ(out["path"], file.string());
    std::ifstream in(file);
    const std::string written((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(written, out["content"].get<std::string>());
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
    if (c.format == "json") {
      EXPECT_EQ(parsed_json(written)["messages"][1]["content"], "Answer");
    } else {
      // rfind from position 0 tests for a prefix. The heading keeps the title's own characters;
      // only the file name replaces them.
      EXPECT_EQ(written.rfind("# How: a/b?\n", 0), 0u);
    }
  }
  auto unknown = run(export_conversation("0123456789", "pdf", folder, history));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "Unknown export format: pdf");
  EXPECT_FALSE(run(export_conversation("none", "json", folder, history)).ok());
}

TEST(HistoryExportName, TitlesMadeIntoFileNames) {
  struct Case {
    std::string title;
    std::string id;
    std::string name;
  };
  // Nine characters are replaced one for one, a title of blanks and dots falls back to
  // "conversation", and 30 + 40 letters are cut to 60, leaving 30 of the "b".
  const std::vector<Case> cases = {
      {"Door", "abc", "Door-abc.md"},
      {"a<b>c:d\"e|f?g*h\\i/j", "12345678-aaaa", "a_b_c_d_e_f_g_h_i_j-12345678.md"},
      {"  ...  ", "x", "conversation-x.md"},
      {std::string(30, 'a') + std::string(40, 'b'), "x", std::string(30, 'a') + std::string(30, 'b') + "-x.md"},
      {"蓝图", "x", "蓝图-x.md"},
  };
  for (const auto& c : cases) {
    ConversationSummary s;
    s.title = c.title;
    s.id = c.id;
    EXPECT_EQ(export_file_name(s, "markdown"), c.name) << c.title;
  }
}

TEST(HistoryCommandsUnavailable, EveryCommandSaysSo) {
  testing::TempEnvironment temp{"drovelith-history-none"};
  // A folder in the file's place keeps the store from opening, so each command must answer with
  // the error instead of using a store.
  fs::create_directories(temp.root() / "conversations.db");
  auto history = std::make_shared<HistoryWriter>(HistoryWriter::Options{temp.root() / "conversations.db", {}, {}});
  auto check = [](boost::asio::awaitable<app::CommandResult> command) {
    auto result = testing::run_coroutine(std::move(command));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), kHistoryUnavailable);
  };
  check(list_conversations(std::nullopt, std::nullopt, history));
  check(search_conversations("x", std::nullopt, history));
  check(open_conversation("x", history));
  check(rename_conversation("x", "y", history));
  check(delete_conversation("x", history));
  check(export_conversation("x", "json", temp.root(), history));
}

}  // namespace
}  // namespace drovelith::history
