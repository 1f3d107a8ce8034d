#pragma once
// ConversationStore: the saved conversations, in one SQLite file (`conversations.db` in the
// application data folder).
//
// A conversation is one chat thread (its id is the thread id): a title, the model of its latest
// run, its creation and last-activity times, token usage where known, and its messages in order.
// A message is a user text, an assistant text with the tool calls it made (arguments, status), a
// tool result, a reasoning text, or an error that ended a run. Messages grow while a run streams:
// text and tool arguments are appended piece by piece, so the file always holds the run up to its
// last write.
//
// The file is in WAL mode with `synchronous=NORMAL`: a committed write survives the process being
// killed at any point (a power loss may take the last commits back, never damage the file). The
// schema carries its version; opening migrates an older file step by step, in one transaction
// per step. A file that is not a database, or whose schema cannot be read, is moved aside as
// `conversations.db.corrupt-<ms>` and a new one is made, so history never stops the chat.
//
// Titles and user and assistant texts are indexed for search (FTS5, trigram tokens: any part of a
// word matches, and Chinese text needs no word breaking). An assistant text is indexed when it is
// finished; texts left unfinished by a process that ended mid-run are indexed at the next open.
//
// Writes are single statements; group a step's writes with `transaction()` ... `commit()`.
//
// Thread-safety: none. One thread owns a store (the history writer); the file itself may be read
// by other connections at the same time.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/history/sqlite.hpp"
#include "drovelith/support/result.hpp"

namespace drovelith::history {

// The file's name inside the application data folder.
inline constexpr std::string_view kDatabaseFileName = "conversations.db";
// The schema version this program writes.
inline constexpr int kSchemaVersion = 3;
// Titles made from the first user message keep this many characters.
inline constexpr std::size_t kTitleLength = 60;

enum class Role { User, Assistant, Reasoning, Tool, Error };

// "user", "assistant", "reasoning", "tool", "error".
std::string_view role_name(Role role);
std::optional<Role> role_from_name(std::string_view name);

// A tool call's status: "inProgress" while its arguments stream or it runs, "complete" once its
// result is stored, "interrupted" when its run ended without a result.
struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;
  std::string status = "inProgress";
};

struct Message {
  std::string id;
  Role role = Role::User;
  std::string content;
  std::vector<ToolCall> tool_calls;  // assistant messages only
  std::string tool_call_id;          // tool messages only
  std::int64_t created_ms = 0;
};

struct Usage {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
};

struct ConversationSummary {
  std::string id;
  std::string title;
  std::string model;
  std::int64_t created_ms = 0;
  std::int64_t updated_ms = 0;
  std::int64_t message_count = 0;
  std::optional<Usage> usage;  // only when a run reported it
};

struct Conversation {
  ConversationSummary summary;
  std::vector<Message> messages;
};

struct ConversationPage {
  std::vector<ConversationSummary> items;
  bool has_more = false;
};

struct SearchHit {
  ConversationSummary conversation;
  // A short piece of the matching text (a message, else the title), with "…" where it was cut.
  std::string snippet;
};

// The first user message made into a title: white space runs become one blank, cut to
// kTitleLength characters (never inside a UTF-8 sequence).
std::string title_from_text(std::string_view text);

class ConversationStore {
 public:
  struct Opened {
    std::unique_ptr<ConversationStore> store;
    // Where a damaged file was moved, when it was.
    std::optional<std::filesystem::path> moved_aside;
  };

  // Opens `file` (creating it and its folder), migrates it to kSchemaVersion, and indexes texts a
  // previous process left unfinished. A damaged file is moved aside with `now_ms` in its name and
  // a new one made. Fails only when no usable file can be made (folder not writable, a file of a
  // newer schema, ...).
  static SqliteResult<Opened> open(const std::filesystem::path& file, std::int64_t now_ms);
  // Moves the damaged `file` aside as `<file>.corrupt-<now_ms>` (with its write-ahead log; its
  // shared-memory index is dropped) and gives where it went. REQUIRES: no store has it open.
  static SqliteResult<std::filesystem::path> move_aside(const std::filesystem::path& file, std::int64_t now_ms);

  ConversationStore(const ConversationStore&) = delete;
  ConversationStore& operator=(const ConversationStore&) = delete;
  ~ConversationStore();

  // A write transaction (BEGIN IMMEDIATE); REQUIRES: none open.
  SqliteResult<void> transaction();
  SqliteResult<void> commit();
  // Ends an open transaction without its writes; harmless when none is open.
  void rollback();

  // Creates the conversation unless it exists (true when created); an existing one keeps its
  // title and creation time.
  SqliteResult<bool> ensure_conversation(std::string_view id, std::string_view title, std::int64_t now_ms);
  // Records activity: the last-activity time and, when given, the model.
  SqliteResult<void> touch(std::string_view id, std::int64_t now_ms, std::optional<std::string_view> model = {});
  // Adds to the conversation's token usage.
  SqliteResult<void> add_usage(std::string_view id, const Usage& usage);

  // Whether the conversation holds a message with this id.
  SqliteResult<bool> has_message(std::string_view conversation, std::string_view message_id);
  // Appends a whole message after the last one; user and finished texts are indexed at once when
  // `finished`. REQUIRES: the conversation exists and holds no message with this id.
  SqliteResult<void> append_message(std::string_view conversation, const Message& message, bool finished = true);
  // Appends `delta` to a message's text; false when the message is not there.
  SqliteResult<bool> append_text(std::string_view conversation, std::string_view message_id, std::string_view delta);
  // Marks a message's text finished, which indexes it for search.
  SqliteResult<void> finish_message(std::string_view conversation, std::string_view message_id);
  // Adds a tool call (empty arguments) to an assistant message, creating that message (empty
  // text) when the conversation has none with this id.
  SqliteResult<void> add_tool_call(std::string_view conversation, std::string_view message_id,
                                   std::string_view call_id, std::string_view name, std::int64_t now_ms);
  // Appends to a tool call's arguments; false when the call is not there.
  SqliteResult<bool> append_tool_arguments(std::string_view conversation, std::string_view call_id,
                                           std::string_view delta);
  SqliteResult<void> set_tool_status(std::string_view conversation, std::string_view call_id, std::string_view status);
  // Marks every call of the conversation still "inProgress" as "interrupted".
  SqliteResult<void> interrupt_open_tool_calls(std::string_view conversation);

  // The conversations, most recent activity first; `limit` at most 200.
  SqliteResult<ConversationPage> list(std::int64_t offset, std::int64_t limit);
  // Conversations whose title, or one of whose user or assistant texts, holds every blank-
  // separated term of `query` (Latin letters without case): those with the newest such texts,
  // at most `limit` (at most 200), most recent activity first.
  SqliteResult<std::vector<SearchHit>> search(std::string_view query, std::int64_t limit);
  // The whole conversation, or nothing when there is none with this id.
  SqliteResult<std::optional<Conversation>> load(std::string_view id);
  // Gives a conversation a new title; false when there is none with this id.
  SqliteResult<bool> rename(std::string_view id, std::string_view title);
  // Deletes a conversation with its messages; false when there was none.
  SqliteResult<bool> remove(std::string_view id);

  // The first failure that found the file damaged, whichever operation met it; nothing while
  // the file has read and written well.
  std::optional<SqliteError> damage() const { return db_.damage(); }

  // The file's schema version (for the suites).
  SqliteResult<int> schema_version();
  Database& database() { return db_; }

 private:
  struct Statements;
  explicit ConversationStore(Database db);
  SqliteResult<void> prepare_all();
  SqliteResult<std::optional<std::int64_t>> conversation_key(std::string_view id);
  SqliteResult<std::optional<std::int64_t>> message_key(std::int64_t conversation_key, std::string_view message_id);
  SqliteResult<std::string> joined_parts(std::int64_t message_key);
  SqliteResult<void> finish_by_key(std::int64_t message_key, std::int64_t conversation_key);
  SqliteResult<void> index_message(std::int64_t key, std::int64_t conversation_key, std::string_view text);
  SqliteResult<void> index_unfinished();
  // Whether a text of the index `pieces` (with its ends table `ends`) may hold the short `term`;
  // false only when none does.
  SqliteResult<bool> may_hold(std::string_view term, const char* pieces, const char* ends);

  Database db_;
  std::unique_ptr<Statements> st_;
};

}  // namespace drovelith::history
