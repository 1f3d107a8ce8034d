/*
 * Stores conversations in SQLite and answers listing, loading and text search over them. Opening
 * prepares the statements once, and most operations turn a conversation's text id into its integer
 * key through a one-entry cache, then reset, bind and step one of those statements. Streamed text
 * is kept as separate part rows until the message is finished; finishing joins the parts into the
 * message and puts user and assistant text into the search index. Searching reads that index, or
 * the texts themselves for very short words. Statements and caches are shared by all calls, so
 * calls must not overlap.
 */
#include "app/history/store.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include "app/history/schema.hpp"
#include "platform/file_io.hpp"

namespace drovelith::history {

namespace {

// Upper bound for the limit of both list and search, which clamp to 1..200: a limit of 0 becomes 1
// and 1000 becomes 200.
constexpr std::int64_t kMaxPageSize = 200;
constexpr std::int64_t kSnippetBefore = 30;  // characters of context before the first match
// Counted from the snippet's beginning, so it includes the context before the match; the marks for
// a cut come on top of it.
constexpr std::int64_t kSnippetLength = 120;

// UTF-8 continuation bytes have the form 10xxxxxx. In "é" (C3 A9), A9 & C0 gives 80, so A9 belongs
// to the character begun by C3.
bool is_continuation_byte(unsigned char c) { return (c & 0xC0) == 0x80; }

// Byte offset after `count` characters of `text` from `from` (or the end).
std::size_t advance_chars(std::string_view text, std::size_t from, std::int64_t count) {
  // Expects `from` to be a character boundary. Each turn passes one lead byte and then its
  // continuation bytes, so the result is a boundary too and a cut there does not split a
  // character.
  std::size_t i = from;
  while (i < text.size() && count > 0) {
    ++i;
    while (i < text.size() && is_continuation_byte(static_cast<unsigned char>(text[i]))) ++i;
    --count;
  }
  return i;
}

// Byte offset `count` characters before `from` (or the start).
std::size_t retreat_chars(std::string_view text, std::size_t from, std::int64_t count) {
  // Mirror of advance_chars: steps back one byte, then on to the lead byte. In "aéb" one character
  // back from offset 3 goes to 2, a continuation byte, and ends at 1, where "é" starts.
  std::size_t i = from;
  while (i > 0 && count > 0) {
    --i;
    while (i > 0 && is_continuation_byte(static_cast<unsigned char>(text[i]))) --i;
    --count;
  }
  return i;
}

// Counts the bytes that start a character, so "é" counts as one although it takes two bytes.
// Search depends on this to tell terms of three characters from shorter ones.
std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return !is_continuation_byte(static_cast<unsigned char>(c)); }));
}

// The six ASCII blanks, independent of the locale. Wider Unicode spaces are not blanks here and
// stay part of a term or title.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Splits at runs of blanks. Empty terms are not produced, so a query that is empty or all blanks
// gives an empty list, which search answers with no hits.
std::vector<std::string> query_terms(std::string_view query) {
  std::vector<std::string> terms;
  std::size_t i = 0;
  while (i < query.size()) {
    while (i < query.size() && is_blank(query[i])) ++i;
    std::size_t end = i;
    while (end < query.size() && !is_blank(query[end])) ++end;
    if (end > i) terms.emplace_back(query.substr(i, end - i));
    i = end;
  }
  return terms;
}

// Whether every character of `text` is ASCII or of a script without letter case (CJK, kana,
// Hangul, Yi), the characters whose folded form in the search index is known here.
bool caseless_or_ascii(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    // Sequence length from the lead byte. A stray continuation byte is treated as the start of a
    // two-byte sequence, whose value stays below 0x800 and so outside the ranges below, which
    // makes the answer false.
    const std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    // A sequence cut off by the end of the text also answers false, which sends may_hold to
    // reading the texts instead of trusting its lookup.
    if (i + n > text.size()) return false;
    std::uint32_t cp = b & (n == 4 ? 0x07 : n == 3 ? 0x0F : 0x1F);
    // Adds six bits from each following byte. For "中" (E4 B8 AD) the lead gives 4, then 4 << 6 |
    // 0x38 = 0x138, then 0x138 << 6 | 0x2D = 0x4E2D, which lies in the first range.
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    const bool caseless = (cp >= 0x2E80 && cp <= 0xA4CF) || (cp >= 0xAC00 && cp <= 0xD7A3) ||
                          (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x20000 && cp <= 0x3FFFF);
    if (!caseless) return false;
    i += n;
  }
  return true;
}

// Changes bytes one for one, so the result has the same length as `text` and an offset found in it
// is valid in the original. make_snippet relies on this.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A piece of `text` around the first place where one of `terms` occurs (Latin letters compared
// without case), cut on character boundaries, "…" marking a cut.
std::string make_snippet(std::string_view text, const std::vector<std::string>& terms) {
  const std::string lowered = ascii_lower(text);
  std::size_t at = std::string::npos;
  // npos is the largest size_t value, so a term that does not occur cannot win the minimum, and
  // `at` ends as the earliest match of all terms.
  for (const auto& term : terms) at = std::min(at, lowered.find(ascii_lower(term)));
  // No term found literally: show the start of the text rather than nothing.
  if (at == std::string::npos) at = 0;
  const std::size_t begin = retreat_chars(text, at, kSnippetBefore);
  // Measured from `begin`, not from the match. In a 200-character ASCII text with the match at 50,
  // begin is 20 and end is 140, and both sides get a mark; with the match at 10, begin is 0 and
  // only the end does.
  const std::size_t end = advance_chars(text, begin, kSnippetLength);
  std::string out;
  if (begin > 0) out += "…";
  // Line breaks and tabs become single spaces so that the snippet stays on one line. Runs of
  // blanks are not collapsed, unlike in title_from_text.
  for (char c : text.substr(begin, end - begin)) out += is_blank(c) ? ' ' : c;
  if (end < text.size()) out += "…";
  return out;
}

// A term as one FTS5 phrase: quoted, with its quotation marks doubled.
std::string fts_phrase(std::string_view term) {
  // Inside quotes FTS5 reads words such as OR and signs such as * as plain text, so a user's query
  // cannot become query syntax. The term a"b becomes "a""b".
  std::string out = "\"";
  for (char c : term) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// A LIKE pattern matching text that contains `term`; '\' escapes the wildcards.
std::string like_pattern(std::string_view term) {
  // Works only together with the ESCAPE '\' clause that search adds to the condition. The term a_
  // becomes %a\_%, which matches a real underscore and not any character.
  std::string out = "%";
  for (char c : term) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

// Nine columns whose order read_summary depends on, so the two must change together. The query
// that uses them must name the conversations table `c`.
constexpr const char* kSummaryColumns =
    "c.key, c.id, c.title, c.model, c.created_ms, c.updated_ms, c.input_tokens, c.output_tokens, "
    "(SELECT count(*) FROM messages m WHERE m.conversation = c.key)";

// Reads the columns of kSummaryColumns starting at column `first` + 1 (the key is `first`).
ConversationSummary read_summary(const Statement& s, int first = 0) {
  ConversationSummary out;
  out.id = s.text(first + 1);
  out.title = s.text(first + 2);
  out.model = s.text(first + 3);
  out.created_ms = s.integer(first + 4);
  out.updated_ms = s.integer(first + 5);
  // Usage stays unset when both token columns are null, which keeps "nothing reported" apart from
  // a reported zero. add_usage writes both columns in one update.
  if (!s.is_null(first + 6) || !s.is_null(first + 7)) {
    out.usage = Usage{s.integer(first + 6), s.integer(first + 7)};
  }
  out.message_count = s.integer(first + 8);
  return out;
}

// The roles whose finished text goes into the search index. The scan in search for short terms
// repeats this pair in its SQL, so both must name the same roles or short and long terms would
// search different messages.
bool indexed_role(std::string_view role) { return role == "user" || role == "assistant"; }

}  // namespace

// These names are stored in the messages table and compared in SQL, so changing one would leave
// existing rows with a name that role_from_name no longer knows.
std::string_view role_name(Role role) {
  switch (role) {
    case Role::User: return "user";
    case Role::Assistant: return "assistant";
    case Role::Reasoning: return "reasoning";
    case Role::Tool: return "tool";
    case Role::Error: return "error";
  }
  // Reached only by a value that is none of the enumerators, for instance from a cast.
  return "user";
}

std::optional<Role> role_from_name(std::string_view name) {
  // Searches through role_name, so the spelling lives in one place. A new role must be added to
  // this list as well, or load would read its rows back as the assistant's.
  for (Role r : {Role::User, Role::Assistant, Role::Reasoning, Role::Tool, Role::Error}) {
    if (role_name(r) == name) return r;
  }
  return std::nullopt;
}

// Makes a title out of free text: blanks at both ends go, inner runs become one space, and the
// result is cut to kTitleLength characters. "  hi \n there " becomes "hi there".
std::string title_from_text(std::string_view text) {
  std::string collapsed;
  bool pending_blank = false;
  for (char c : text) {
    if (is_blank(c)) {
      // A blank is only remembered here and written when another character follows. That drops
      // trailing blanks, and the check for an empty result drops leading ones.
      pending_blank = !collapsed.empty();
      continue;
    }
    if (pending_blank) collapsed += ' ';
    pending_blank = false;
    collapsed += c;
  }
  // The limit is in characters, so the cut is turned into a byte offset first; a shorter title is
  // kept whole.
  return collapsed.substr(0, advance_chars(collapsed, 0, static_cast<std::int64_t>(kTitleLength)));
}

// The statements prepared once by prepare_all, reused by resetting and binding again. Bound text
// is borrowed from the caller, so a statement must not be stepped again after its call has
// returned without fresh bindings.
struct ConversationStore::Statements {
  Statement key_of;
  Statement insert_conversation;
  Statement insert_title;
  Statement touch;
  Statement touch_model;
  Statement add_usage;
  Statement has_message;
  Statement insert_message;
  Statement message_key;
  Statement insert_part;
  Statement parts_of;
  Statement drop_parts;
  Statement finish;
  Statement insert_index;
  Statement insert_tool_call;
  Statement append_arguments;
  Statement set_status;
  Statement interrupt;
  Statement list;
  Statement load_summary;
  Statement load_messages;
  Statement load_tool_calls;
  Statement message_text;
  Statement summary_by_key;
  // One-entry caches of the last conversation's and the last message's keys: a run writes to one
  // conversation, piece after piece to one message.
  std::string cached_id;
  // Has a meaning only while cached_id is not empty.
  std::int64_t cached_key = 0;
  // Message ids are looked up within a conversation, so the message cache is valid only for this
  // conversation key together with the id. remove sets it to 0 to drop the entry.
  std::int64_t cached_message_conversation = 0;
  std::string cached_message_id;
  std::int64_t cached_message_key = 0;
};

// The statements are still empty here. open must run prepare_all before any operation uses them.
ConversationStore::ConversationStore(Database db) : db_(std::move(db)), st_(std::make_unique<Statements>()) {}

ConversationStore::~ConversationStore() = default;

// Tries to open the store and, if the file proves damaged, moves it aside and tries once more with
// a new file. `now_ms` only serves to name the moved file.
SqliteResult<ConversationStore::Opened> ConversationStore::open(const std::filesystem::path& file,
                                                                std::int64_t now_ms) {
  // Each folder only the user may enter: the application data folder holds key material beside
  // the conversations.
  if (file.has_parent_path()) platform::create_private_folders(file.parent_path());

  // One full try. The connection and the half-built store belong to this lambda, so on failure
  // they are destroyed before the file is renamed.
  auto attempt = [&]() -> SqliteResult<std::unique_ptr<ConversationStore>> {
    auto db = Database::open(file);
    if (!db) return Err(std::move(db).error());
    // journal_mode reads the file's header: the first place a file that is not a database fails.
    for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL", "PRAGMA foreign_keys = ON",
                               "PRAGMA busy_timeout = 2000"}) {
      // Foreign key enforcement is a setting of the connection, not of the file, and has no effect
      // inside a transaction. It therefore has to be turned on at every open and before migrate
      // starts its work.
      if (auto done = db->exec(pragma); !done) return Err(std::move(done).error());
    }
    if (auto migrated = migrate(*db, kSchemaVersion); !migrated) return Err(std::move(migrated).error());
    std::unique_ptr<ConversationStore> store(new ConversationStore(std::move(*db)));
    // Comes after migrate, because preparing a statement fails when a table or column it names
    // does not exist yet.
    if (auto prepared = store->prepare_all(); !prepared) return Err(std::move(prepared).error());
    // Needs the prepared statements, since it finishes messages through finish_by_key.
    if (auto indexed = store->index_unfinished(); !indexed) return Err(std::move(indexed).error());
    return store;
  };

  Opened opened;
  auto first = attempt();
  if (first) {
    opened.store = std::move(*first);
    return opened;
  }
  // Only damage justifies replacing the file. Other failures, such as a locked database or a full
  // disk, are returned and leave the user's conversations where they are.
  if (!first.error().damaged()) return Err(std::move(first).error());
  auto aside = move_aside(file, now_ms);
  if (!aside) return Err(std::move(aside).error());
  // Tells the caller that the history starts empty and where the old file went.
  opened.moved_aside = std::move(*aside);

  // There is no third try: a failure with the fresh file is returned, whatever its kind.
  auto second = attempt();
  if (!second) return Err(std::move(second).error());
  opened.store = std::move(*second);
  return opened;
}

SqliteResult<std::filesystem::path> ConversationStore::move_aside(const std::filesystem::path& file,
                                                                  std::int64_t now_ms) {
  // The damaged file goes aside with its write-ahead log (a log left under the old name would be
  // replayed into the new file); the shared-memory index is rebuilt from nothing.
  std::error_code ec;
  auto aside = file;
  // Appended to the whole name: with now_ms 5000, history.db becomes history.db.corrupt-5000 in
  // the same folder, so the rename does not cross file systems.
  aside += ".corrupt-" + std::to_string(now_ms);
  std::filesystem::rename(file, aside, ec);
  if (ec) return Err(SqliteError{SQLITE_CANTOPEN, "cannot move the damaged file aside: " + ec.message()});
  auto wal = file;
  wal += "-wal";
  auto wal_aside = aside;
  // SQLite looks for a log under the database's name plus "-wal", so this name keeps the log
  // paired with the moved file and its contents readable from there.
  wal_aside += "-wal";
  std::filesystem::rename(wal, wal_aside, ec);
  auto shm = file;
  shm += "-shm";
  std::filesystem::remove(shm, ec);
  return aside;
}

// Prepares every member of Statements from one table. A statement added to the struct needs an
// entry here too; otherwise its first use would find it unprepared.
SqliteResult<void> ConversationStore::prepare_all() {
  auto& s = *st_;
  struct Entry {
    Statement* target;
    const char* sql;
  };
  // The key breaks ties between equal times, so rows keep one fixed order and pages do not repeat
  // or skip them while nothing changes. The three strings must live until the loop below ends,
  // because the entries hold pointers into them.
  const std::string list_sql = std::string("SELECT ") + kSummaryColumns +
                               " FROM conversations c ORDER BY c.updated_ms DESC, c.key DESC LIMIT ?1 OFFSET ?2";
  const std::string load_sql = std::string("SELECT ") + kSummaryColumns + " FROM conversations c WHERE c.id = ?1";
  const std::string summary_by_key_sql =
      std::string("SELECT ") + kSummaryColumns + " FROM conversations c WHERE c.key = ?1";
  const Entry entries[] = {
      {&s.key_of, "SELECT key FROM conversations WHERE id = ?1"},
      {&s.insert_conversation,
       "INSERT INTO conversations(id, title, created_ms, updated_ms) VALUES (?1, ?2, ?3, ?3) "
       "ON CONFLICT(id) DO NOTHING"},
      {&s.insert_title, "INSERT INTO title_search(rowid, title) VALUES (?1, ?2)"},
      {&s.touch, "UPDATE conversations SET updated_ms = max(updated_ms, ?2) WHERE key = ?1"},
      {&s.touch_model, "UPDATE conversations SET updated_ms = max(updated_ms, ?2), model = ?3 WHERE key = ?1"},
      {&s.add_usage,
       "UPDATE conversations SET input_tokens = coalesce(input_tokens, 0) + ?2, "
       "output_tokens = coalesce(output_tokens, 0) + ?3 WHERE key = ?1"},
      {&s.has_message, "SELECT 1 FROM messages WHERE conversation = ?1 AND message_id = ?2"},
      {&s.insert_message,
       "INSERT INTO messages(conversation, message_id, role, content, tool_call_id, created_ms, finished) "
       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"},
      {&s.message_key, "SELECT key FROM messages WHERE conversation = ?1 AND message_id = ?2"},
      {&s.insert_part, "INSERT INTO message_parts(message, text) VALUES (?1, ?2)"},
      {&s.parts_of, "SELECT text FROM message_parts WHERE message = ?1 ORDER BY key"},
      {&s.drop_parts, "DELETE FROM message_parts WHERE message = ?1"},
      {&s.finish,
       "UPDATE messages SET finished = 1, content = content || ?2 WHERE key = ?1 AND finished = 0 "
       "RETURNING role, content"},
      {&s.insert_index, "INSERT INTO message_search(rowid, text, conversation) VALUES (?1, ?2, ?3)"},
      {&s.insert_tool_call,
       "INSERT INTO tool_calls(message, conversation, call_id, name, arguments, status) "
       "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(conversation, call_id) DO NOTHING"},
      {&s.append_arguments,
       "UPDATE tool_calls SET arguments = arguments || ?3 WHERE conversation = ?1 AND call_id = ?2"},
      {&s.set_status, "UPDATE tool_calls SET status = ?3 WHERE conversation = ?1 AND call_id = ?2"},
      {&s.interrupt,
       "UPDATE tool_calls SET status = 'interrupted' WHERE conversation = ?1 AND status = 'inProgress'"},
      {&s.list, list_sql.c_str()},
      {&s.load_summary, load_sql.c_str()},
      {&s.load_messages,
       "SELECT key, message_id, role, content, tool_call_id, created_ms, finished FROM messages "
       "WHERE conversation = ?1 ORDER BY key"},
      {&s.load_tool_calls,
       "SELECT message, call_id, name, arguments, status FROM tool_calls WHERE conversation = ?1 ORDER BY key"},
      {&s.message_text, "SELECT content FROM messages WHERE key = ?1"},
      {&s.summary_by_key, summary_by_key_sql.c_str()},
  };
  // Stops at the first failure and leaves the remaining statements empty; open then discards the
  // whole store.
  for (const auto& e : entries) {
    auto stmt = db_.prepare(e.sql);
    if (!stmt) return Err(std::move(stmt).error());
    *e.target = std::move(*stmt);
  }
  return {};
}

// IMMEDIATE takes the write lock now, so another writer is met here, after waiting up to the busy
// timeout, and not halfway through the work.
SqliteResult<void> ConversationStore::transaction() { return db_.exec("BEGIN IMMEDIATE"); }

SqliteResult<void> ConversationStore::commit() { return db_.exec("COMMIT"); }

void ConversationStore::rollback() {
  // Autocommit is off only while a transaction is open. SQLite ends the transaction itself after
  // some errors, and BEGIN may have failed, so without this test ROLLBACK would fail with an error
  // of its own.
  if (sqlite3_get_autocommit(db_.handle()) == 0) (void)db_.exec("ROLLBACK");
}

// Turns a conversation's text id into its integer key, or nothing when there is no such row. Only
// hits are cached, so a conversation created later is found by the next lookup.
SqliteResult<std::optional<std::int64_t>> ConversationStore::conversation_key(std::string_view id) {
  auto& s = *st_;
  // An empty cached_id marks an empty cache, so an empty `id` must go to the database and not
  // match it.
  if (!s.cached_id.empty() && s.cached_id == id) return std::optional<std::int64_t>{s.cached_key};
  s.key_of.reset().bind(1, id);
  auto row = s.key_of.step();
  if (!row) return Err(std::move(row).error());
  if (!*row) return std::optional<std::int64_t>{};
  const std::int64_t key = s.key_of.integer(0);
  // Ends the query at once. A SELECT left on a row would keep its read transaction open and hold
  // back checkpoints of the write-ahead log.
  s.key_of.reset();
  s.cached_id = std::string(id);
  s.cached_key = key;
  return std::optional<std::int64_t>{key};
}

namespace {
SqliteError missing_conversation(std::string_view id) {
  return SqliteError{SQLITE_NOTFOUND, "no conversation " + std::string(id)};
}
}  // namespace

// Declares `var` as the conversation's key, or returns from the calling method with the lookup's
// error or SQLITE_NOTFOUND. It expands to several statements, so it cannot be the body of an if
// without braces. Methods that treat a missing conversation as a plain "no" call conversation_key
// directly.
#define DROVELITH_HISTORY_KEY(var, id)                                     \
  auto var##_found = conversation_key(id);                                 \
  if (!var##_found) return Err(std::move(var##_found).error());            \
  if (!*var##_found) return Err(missing_conversation(id));                 \
  const std::int64_t var = **var##_found

// Creates the conversation if its id is new and returns whether it did. An existing one keeps its
// title and times.
SqliteResult<bool> ConversationStore::ensure_conversation(std::string_view id, std::string_view title,
                                                          std::int64_t now_ms) {
  auto& s = *st_;
  s.insert_conversation.reset().bind(1, id).bind(2, title).bind(3, now_ms);
  if (auto done = s.insert_conversation.run(); !done) return Err(std::move(done).error());
  // With DO NOTHING an existing id is not an error; zero changed rows is the only sign of it.
  if (db_.changes() == 0) return false;
  // Must be read before the title is inserted, because that insert sets the connection's last row
  // id again. The title row uses the same key as its rowid, which rename and remove rely on.
  const std::int64_t key = db_.last_insert_rowid();
  s.insert_title.reset().bind(1, key).bind(2, title);
  if (auto done = s.insert_title.run(); !done) return Err(std::move(done).error());
  s.cached_id = std::string(id);
  s.cached_key = key;
  return true;
}

SqliteResult<void> ConversationStore::touch(std::string_view id, std::int64_t now_ms,
                                            std::optional<std::string_view> model) {
  DROVELITH_HISTORY_KEY(key, id);
  // The update uses max, so an older time does not move the conversation back in the list. Without
  // a model the stored one stays, hence two statements.
  auto& stmt = model ? st_->touch_model : st_->touch;
  stmt.reset().bind(1, key).bind(2, now_ms);
  if (model) stmt.bind(3, *model);
  return stmt.run();
}

// Adds to the stored totals, with unset columns counted as 0: adding 120/30 and then 10/5 to a
// fresh conversation gives 130/35.
SqliteResult<void> ConversationStore::add_usage(std::string_view id, const Usage& usage) {
  DROVELITH_HISTORY_KEY(key, id);
  st_->add_usage.reset().bind(1, key).bind(2, usage.input_tokens).bind(3, usage.output_tokens);
  return st_->add_usage.run();
}

SqliteResult<bool> ConversationStore::has_message(std::string_view conversation, std::string_view message_id) {
  auto found = conversation_key(conversation);
  if (!found) return Err(std::move(found).error());
  // A missing conversation holds no messages, so this is an answer and not an error.
  if (!*found) return false;
  auto& stmt = st_->has_message;
  stmt.reset().bind(1, **found).bind(2, message_id);
  auto row = stmt.step();
  if (!row) return Err(std::move(row).error());
  stmt.reset();
  return *row;
}

// The message's key becomes the rowid of the index row. That lets search go from a match back to
// the message and lets remove find the rows to delete.
SqliteResult<void> ConversationStore::index_message(std::int64_t key, std::int64_t conversation_key,
                                                    std::string_view text) {
  st_->insert_index.reset().bind(1, key).bind(2, text).bind(3, conversation_key);
  return st_->insert_index.run();
}

// Inserts a message with its tool calls. With `finished` false the text may still grow through
// append_text, and indexing waits for finish_by_key so that the whole text is indexed once.
SqliteResult<void> ConversationStore::append_message(std::string_view conversation, const Message& message,
                                                     bool finished) {
  DROVELITH_HISTORY_KEY(key, conversation);
  const auto role = role_name(message.role);
  st_->insert_message.reset()
      .bind(1, key)
      .bind(2, message.id)
      .bind(3, role)
      .bind(4, message.content)
      .bind(5, message.tool_call_id)
      .bind(6, message.created_ms)
      .bind(7, std::int64_t{finished ? 1 : 0});
  if (auto done = st_->insert_message.run(); !done) return done;
  // Taken before the tool calls are inserted, since each of those moves the connection's last row
  // id to another table.
  const std::int64_t message_key = db_.last_insert_rowid();
  for (const auto& call : message.tool_calls) {
    st_->insert_tool_call.reset()
        .bind(1, message_key)
        .bind(2, key)
        .bind(3, call.id)
        .bind(4, call.name)
        .bind(5, call.arguments)
        .bind(6, call.status);
    if (auto done = st_->insert_tool_call.run(); !done) return done;
  }
  if (finished && indexed_role(role) && !message.content.empty()) return index_message(message_key, key, message.content);
  return {};
}

SqliteResult<std::optional<std::int64_t>> ConversationStore::message_key(std::int64_t conversation_key,
                                                                        std::string_view message_id) {
  auto& s = *st_;
  // Streaming asks for the same message with each piece, so this test spares a query per piece. As
  // with conversations, misses are not cached.
  if (s.cached_message_conversation == conversation_key && s.cached_message_id == message_id) {
    return std::optional<std::int64_t>{s.cached_message_key};
  }
  s.message_key.reset().bind(1, conversation_key).bind(2, message_id);
  auto row = s.message_key.step();
  if (!row) return Err(std::move(row).error());
  if (!*row) return std::optional<std::int64_t>{};
  const std::int64_t key = s.message_key.integer(0);
  s.message_key.reset();
  s.cached_message_conversation = conversation_key;
  s.cached_message_id = std::string(message_id);
  s.cached_message_key = key;
  return std::optional<std::int64_t>{key};
}

// Joins the pieces in key order, which is the order append_text inserted them. A message without
// pieces gives an empty string.
SqliteResult<std::string> ConversationStore::joined_parts(std::int64_t message_key) {
  auto& parts = st_->parts_of;
  parts.reset().bind(1, message_key);
  std::string out;
  for (;;) {
    auto row = parts.step();
    if (!row) return Err(std::move(row).error());
    if (!*row) break;
    out += parts.text(0);
  }
  return out;
}

// Adds one piece as a new row, so the cost does not grow with the text already received. Returns
// false when the message does not exist, which leaves it to the caller to create it.
SqliteResult<bool> ConversationStore::append_text(std::string_view conversation, std::string_view message_id,
                                                  std::string_view delta) {
  DROVELITH_HISTORY_KEY(key, conversation);
  auto found = message_key(key, message_id);
  if (!found) return Err(std::move(found).error());
  if (!*found) return false;
  st_->insert_part.reset().bind(1, **found).bind(2, delta);
  if (auto done = st_->insert_part.run(); !done) return Err(std::move(done).error());
  return true;
}

// Moves the pieces into the message, drops them and indexes the full text. These are several
// writes, and this method opens no transaction, so the caller's transaction is what makes them
// take effect together.
SqliteResult<void> ConversationStore::finish_by_key(std::int64_t message_key, std::int64_t conversation_key) {
  auto rest = joined_parts(message_key);
  if (!rest) return Err(std::move(rest).error());
  auto& stmt = st_->finish;
  stmt.reset().bind(1, message_key).bind(2, *rest);
  auto row = stmt.step();
  if (!row) return Err(std::move(row).error());
  // The update matches only unfinished messages. No row means it was finished before, and stopping
  // here keeps the text from being appended and indexed twice.
  if (!*row) return {};
  // RETURNING gives the values after the update, so content already includes the joined pieces.
  // Both are copied out before run() below steps past the row.
  const std::string role = stmt.text(0);
  const std::string content = stmt.text(1);
  if (auto done = stmt.run(); !done) return done;
  st_->drop_parts.reset().bind(1, message_key);
  if (auto done = st_->drop_parts.run(); !done) return done;
  if (indexed_role(role) && !content.empty()) return index_message(message_key, conversation_key, content);
  return {};
}

SqliteResult<void> ConversationStore::finish_message(std::string_view conversation, std::string_view message_id) {
  DROVELITH_HISTORY_KEY(key, conversation);
  auto found = message_key(key, message_id);
  if (!found) return Err(std::move(found).error());
  // Finishing a message that was never stored does nothing and counts as success.
  if (!*found) return {};
  return finish_by_key(**found, key);
}

// Opens a tool call with empty arguments and status inProgress. A call id already known in this
// conversation is left as it is.
SqliteResult<void> ConversationStore::add_tool_call(std::string_view conversation, std::string_view message_id,
                                                    std::string_view call_id, std::string_view name,
                                                    std::int64_t now_ms) {
  DROVELITH_HISTORY_KEY(key, conversation);
  auto found = message_key(key, message_id);
  if (!found) return Err(std::move(found).error());
  std::int64_t parent = 0;
  if (*found) {
    parent = **found;
  } else {
    // A call can arrive before any text of its message. An empty, unfinished assistant message is
    // made to hold it, and text can still be appended to it later.
    Message holder{std::string(message_id), Role::Assistant, {}, {}, {}, now_ms};
    if (auto made = append_message(conversation, holder, false); !made) return made;
    // Right only because the holder is unfinished and has no tool calls: append_message then
    // inserts a single row, and the last row id is that message's.
    parent = db_.last_insert_rowid();
  }
  st_->insert_tool_call.reset()
      .bind(1, parent)
      .bind(2, key)
      .bind(3, call_id)
      .bind(4, name)
      .bind(5, std::string_view{})
      .bind(6, std::string_view{"inProgress"});
  return st_->insert_tool_call.run();
}

SqliteResult<bool> ConversationStore::append_tool_arguments(std::string_view conversation, std::string_view call_id,
                                                            std::string_view delta) {
  DROVELITH_HISTORY_KEY(key, conversation);
  st_->append_arguments.reset().bind(1, key).bind(2, call_id).bind(3, delta);
  if (auto done = st_->append_arguments.run(); !done) return Err(std::move(done).error());
  // False when the conversation has no call with this id.
  return db_.changes() > 0;
}

SqliteResult<void> ConversationStore::set_tool_status(std::string_view conversation, std::string_view call_id,
                                                      std::string_view status) {
  DROVELITH_HISTORY_KEY(key, conversation);
  st_->set_status.reset().bind(1, key).bind(2, call_id).bind(3, status);
  return st_->set_status.run();
}

// Marks calls still in progress as interrupted; calls with any other status keep it.
SqliteResult<void> ConversationStore::interrupt_open_tool_calls(std::string_view conversation) {
  DROVELITH_HISTORY_KEY(key, conversation);
  st_->interrupt.reset().bind(1, key);
  return st_->interrupt.run();
}

#undef DROVELITH_HISTORY_KEY

SqliteResult<void> ConversationStore::index_unfinished() {
  // A process that ended mid-run left its last texts unfinished and its last tool call open.
  auto stmt = db_.prepare("SELECT key, conversation FROM messages WHERE finished = 0 ORDER BY key");
  if (!stmt) return Err(std::move(stmt).error());
  // Collected first, so that the query has ended before the loop below updates the same rows it
  // selects.
  std::vector<std::pair<std::int64_t, std::int64_t>> unfinished;
  for (;;) {
    auto row = stmt->step();
    if (!row) return Err(std::move(row).error());
    if (!*row) break;
    unfinished.emplace_back(stmt->integer(0), stmt->integer(1));
  }
  if (unfinished.empty()) return {};
  if (auto begun = transaction(); !begun) return begun;
  // Must come before the messages are finished: the subquery picks them by finished = 0, and after
  // the loop it would find none.
  SqliteResult<void> done = db_.exec(
      "UPDATE tool_calls SET status = 'interrupted' WHERE status = 'inProgress' AND message IN "
      "(SELECT key FROM messages WHERE finished = 0)");
  for (const auto& [message, conversation] : unfinished) {
    if (!done) break;
    done = finish_by_key(message, conversation);
  }
  if (done) done = commit();
  // Covers a failed step and a failed commit alike, so either all the leftovers are finished or
  // none are.
  if (!done) rollback();
  return done;
}

SqliteResult<ConversationPage> ConversationStore::list(std::int64_t offset, std::int64_t limit) {
  limit = std::clamp<std::int64_t>(limit, 1, kMaxPageSize);
  offset = std::max<std::int64_t>(offset, 0);
  auto& stmt = st_->list;
  // Asks for one row more than the page holds. With a limit of 50 it binds 51; a 51st row sets
  // has_more and is not returned, which saves a separate count.
  stmt.reset().bind(1, limit + 1).bind(2, offset);
  ConversationPage page;
  for (;;) {
    auto row = stmt.step();
    if (!row) return Err(std::move(row).error());
    if (!*row) break;
    if (static_cast<std::int64_t>(page.items.size()) == limit) {
      page.has_more = true;
      // Leaving the loop early would keep the query open on this row.
      stmt.reset();
      break;
    }
    page.items.push_back(read_summary(stmt));
  }
  return page;
}

// Finds conversations in which one message, or the title, contains every term. Matches are
// gathered as keys first, then turned into summaries with snippets and ordered by last update.
SqliteResult<std::vector<SearchHit>> ConversationStore::search(std::string_view query, std::int64_t limit) {
  limit = std::clamp<std::int64_t>(limit, 1, kMaxPageSize);
  const auto terms = query_terms(query);
  std::vector<SearchHit> hits;
  if (terms.empty()) return hits;

  // Trigram tokens find terms of three characters or more through the index; shorter ones are
  // tested with LIKE on the rows the index found, or on the texts themselves when every term is
  // short. Both sides are read newest first and stop at `limit` conversations, so a common word
  // costs no more than a rare one.
  std::string match;
  // Short terms: (pattern, whether it is a LIKE pattern); a term without Latin letters needs no
  // case folding and is looked for with instr, which reads a text faster than LIKE.
  std::vector<std::pair<std::string, bool>> shorts;
  for (const auto& t : terms) {
    if (char_count(t) >= 3) {
      if (!match.empty()) match += ' ';
      // Phrases separated by a space must all match in FTS5. For the query "foo ab bar", match
      // becomes "foo" "bar" with the quotes, and ab goes to the short terms.
      match += fts_phrase(t);
    } else if (std::any_of(t.begin(), t.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); })) {
      shorts.emplace_back(like_pattern(t), true);
    } else {
      shorts.emplace_back(t, false);
    }
  }
  // Every term short: one that neither index can place in any text (or any title) rules those
  // out without reading them.
  bool scan_messages = true;
  bool scan_titles = true;
  // With at least one long term the index already narrows the rows, so this check is for short
  // terms alone. One term that cannot occur is enough to skip a scan, as all terms must match.
  if (match.empty()) {
    for (const auto& t : terms) {
      if (scan_messages) {
        auto may = may_hold(t, "message_pieces", "message_ends");
        if (!may) return Err(std::move(may).error());
        scan_messages = *may;
      }
      if (scan_titles) {
        auto may = may_hold(t, "title_pieces", "title_ends");
        if (!may) return Err(std::move(may).error());
        scan_titles = *may;
      }
    }
  }

  // Builds one condition for each short term. `first` is set when nothing precedes them after
  // WHERE, so the first one gets no AND.
  auto likes_on = [&](const char* column, bool first) {
    std::string where;
    for (std::size_t i = 0; i < shorts.size(); ++i) {
      where += (first && i == 0) ? " " : " AND ";
      // Numbering starts at ?2 because ?1 is the MATCH text. In a query without MATCH ?1 does not
      // occur and is left unbound.
      const std::string param = "?" + std::to_string(i + 2);
      where += shorts[i].second ? std::string(column) + " LIKE " + param + " ESCAPE '\\'"
                                : "instr(" + std::string(column) + ", " + param + ") > 0";
    }
    return where;
  };
  const std::string message_sql =
      match.empty() ? "SELECT key, conversation FROM messages WHERE finished = 1 AND role IN ('user', 'assistant')" +
                          likes_on("content", false) + " ORDER BY key DESC"
                    : "SELECT rowid, conversation FROM message_search WHERE message_search MATCH ?1" +
                          likes_on("text", false) + " ORDER BY rowid DESC";
  const std::string title_sql =
      match.empty() ? "SELECT key, NULL FROM conversations WHERE" + likes_on("title", true) + " ORDER BY key DESC"
                    : "SELECT rowid, NULL FROM title_search WHERE title_search MATCH ?1" + likes_on("title", false) +
                          " ORDER BY rowid DESC";

  // conversation key -> the newest matching message (0: the title matched)
  std::vector<std::pair<std::int64_t, std::int64_t>> found;
  // Runs one of the two queries and adds conversations not yet in `found`. The list is shared by
  // both runs, so a conversation found through a message keeps that message even if its title
  // matches too.
  auto collect = [&](const std::string& sql, bool messages) -> SqliteResult<void> {
    auto stmt = db_.prepare(sql);
    if (!stmt) return Err(std::move(stmt).error());
    if (!match.empty()) stmt->bind(1, match);
    for (std::size_t i = 0; i < shorts.size(); ++i) stmt->bind(static_cast<int>(i + 2), shorts[i].first);
    std::int64_t taken = 0;
    while (taken < limit) {
      auto row = stmt->step();
      if (!row) return Err(std::move(row).error());
      if (!*row) break;
      const std::int64_t conversation = messages ? stmt->integer(1) : stmt->integer(0);
      const std::int64_t message = messages ? stmt->integer(0) : 0;
      auto at = std::find_if(found.begin(), found.end(), [&](const auto& f) { return f.first == conversation; });
      // Rows come newest first, so the first one seen for a conversation is its newest match and
      // later ones are passed over without counting towards the limit.
      if (at == found.end()) {
        found.emplace_back(conversation, message);
        ++taken;
      }
    }
    return {};
  };
  if (scan_messages) {
    if (auto done = collect(message_sql, true); !done) return Err(std::move(done).error());
  }
  if (scan_titles) {
    if (auto done = collect(title_sql, false); !done) return Err(std::move(done).error());
  }

  for (const auto& [conversation, message] : found) {
    auto& head = st_->summary_by_key;
    head.reset().bind(1, conversation);
    auto row = head.step();
    if (!row) return Err(std::move(row).error());
    // An index row may point to a conversation that no longer has a row; it gives no hit.
    if (!*row) continue;
    SearchHit hit{read_summary(head), {}};
    head.reset();
    std::string text = hit.conversation.title;
    // 0 marks a match by title, whose snippet is cut from the title itself.
    if (message != 0) {
      auto& read = st_->message_text;
      read.reset().bind(1, message);
      auto text_row = read.step();
      if (!text_row) return Err(std::move(text_row).error());
      if (*text_row) text = read.text(0);
      read.reset();
    }
    hit.snippet = make_snippet(text, terms);
    hits.push_back(std::move(hit));
  }
  // Hits were gathered in key order, messages before titles. Sorting puts the most recently
  // updated conversation first, and equal times keep the gathered order.
  std::stable_sort(hits.begin(), hits.end(), [](const SearchHit& a, const SearchHit& b) {
    return a.conversation.updated_ms > b.conversation.updated_ms;
  });
  // Each of the two runs may add up to `limit` conversations, so with a limit of 20 there can be
  // 40 here. The cut comes after sorting so that the newest stay.
  if (static_cast<std::int64_t>(hits.size()) > limit) hits.resize(static_cast<std::size_t>(limit));
  return hits;
}

// Answers whether a short term might occur in any text: false rules it out, true only means that
// the texts must be read. `pieces` and `ends` name the tables to ask and are put into the SQL as
// they are.
SqliteResult<bool> ConversationStore::may_hold(std::string_view term, const char* pieces, const char* ends) {
  // Both indexes fold Latin letters; a letter of another script may fold in the index in ways
  // the lookup below does not, so such a term is only answered by reading the texts.
  if (!caseless_or_ascii(term)) return true;
  const std::string low = ascii_lower(term);
  const std::string high = low + '\xff';  // above every text that starts with `low`
  // Tells whether the query gives a row. The bound strings `low` and `high` are borrowed and
  // outlive the statement. `range` is false for a query with one parameter, which has no ?2 to
  // bind.
  auto any = [&](const std::string& sql, bool range) -> SqliteResult<bool> {
    auto stmt = db_.prepare(sql);
    if (!stmt) return Err(std::move(stmt).error());
    stmt->bind(1, low);
    if (range) stmt->bind(2, high);
    auto row = stmt->step();
    if (!row) return Err(std::move(row).error());
    return *row;
  };
  // Within a text: the start of one of its three-character pieces.
  auto found = any(std::string("SELECT 1 FROM ") + pieces + " WHERE term >= ?1 AND term < ?2 LIMIT 1", true);
  // Among its last two characters (a text of one or two characters has no pieces at all).
  if (found && !*found) found = any(std::string("SELECT 1 FROM ") + ends + " WHERE last2 >= ?1 AND last2 < ?2 LIMIT 1", true);
  // A single character can also be the very last one, where neither lookup above sees it. In
  // "xyab" the pieces are xya and yab and the last two characters are ab, so b is found only here.
  if (found && !*found && char_count(term) == 1) found = any(std::string("SELECT 1 FROM ") + ends + " WHERE last1 = ?1 LIMIT 1", false);
  return found;
}

// Builds the whole conversation in three reads: summary, messages in key order, then tool calls.
// An unknown id gives nothing and no error.
SqliteResult<std::optional<Conversation>> ConversationStore::load(std::string_view id) {
  auto& head = st_->load_summary;
  head.reset().bind(1, id);
  auto row = head.step();
  if (!row) return Err(std::move(row).error());
  if (!*row) return std::optional<Conversation>{};
  Conversation out;
  const std::int64_t key = head.integer(0);
  out.summary = read_summary(head);
  head.reset();

  std::vector<std::int64_t> keys;
  std::vector<std::size_t> unfinished;
  auto& messages = st_->load_messages;
  messages.reset().bind(1, key);
  for (;;) {
    auto next = messages.step();
    if (!next) return Err(std::move(next).error());
    if (!*next) break;
    Message m;
    keys.push_back(messages.integer(0));
    m.id = messages.text(1);
    // An unknown role name does not fail the load; the message is shown as the assistant's.
    m.role = role_from_name(messages.text(2)).value_or(Role::Assistant);
    m.content = messages.text(3);
    m.tool_call_id = messages.text(4);
    m.created_ms = messages.integer(5);
    // Remembers the position, which is the same in `keys` and `out.messages` because both grow by
    // one for each row.
    if (messages.integer(6) == 0) unfinished.push_back(out.messages.size());
    out.messages.push_back(std::move(m));
  }
  for (std::size_t i : unfinished) {
    auto rest = joined_parts(keys[i]);
    if (!rest) return Err(std::move(rest).error());
    // An unfinished message still has its streamed text in part rows, so a conversation loaded
    // during a run shows what has arrived so far.
    out.messages[i].content += *rest;
  }
  auto& calls = st_->load_tool_calls;
  calls.reset().bind(1, key);
  for (;;) {
    auto next = calls.step();
    if (!next) return Err(std::move(next).error());
    if (!*next) break;
    // Binary search works because the messages were read in ascending key order. With keys 3, 7,
    // 9, a call of message 7 lands at index 1; a call whose message is not in the list is skipped.
    const auto at = std::lower_bound(keys.begin(), keys.end(), calls.integer(0));
    if (at == keys.end() || *at != calls.integer(0)) continue;
    out.messages[static_cast<std::size_t>(at - keys.begin())].tool_calls.push_back(
        ToolCall{calls.text(1), calls.text(2), calls.text(3), calls.text(4)});
  }
  return std::optional<Conversation>{std::move(out)};
}

// Changes the title and its search row in one transaction, so that search does not find the old
// title or miss the new one. Returns false for an unknown conversation.
SqliteResult<bool> ConversationStore::rename(std::string_view id, std::string_view title) {
  auto found = conversation_key(id);
  if (!found) return Err(std::move(found).error());
  if (!*found) return false;
  const std::string key = std::to_string(**found);
  auto stmt = db_.prepare("UPDATE conversations SET title = ?1 WHERE key = ?2");
  if (!stmt) return Err(std::move(stmt).error());
  if (auto begun = transaction(); !begun) return Err(std::move(begun).error());
  stmt->bind(1, title).bind(2, **found);
  auto done = stmt->run();
  // The old index row goes before the new one is inserted under the same rowid. `key` is an
  // integer written as digits, so it can be joined into the SQL.
  if (done) done = db_.exec("DELETE FROM title_search WHERE rowid = " + key);
  if (done) {
    st_->insert_title.reset().bind(1, **found).bind(2, title);
    done = st_->insert_title.run();
  }
  if (done) done = commit();
  if (!done) {
    rollback();
    return Err(std::move(done).error());
  }
  return true;
}

// Deletes the conversation and its rows in both search indexes as one transaction. Returns false
// for an unknown id.
SqliteResult<bool> ConversationStore::remove(std::string_view id) {
  auto found = conversation_key(id);
  if (!found) return Err(std::move(found).error());
  if (!*found) return false;
  const std::string key = std::to_string(**found);
  auto done = transaction();
  if (done) {
    // The order matters: the first statement finds the index rows through the messages table, so
    // it has to run while the conversation's messages are still there.
    done = db_.exec("DELETE FROM message_search WHERE rowid IN (SELECT key FROM messages WHERE conversation = " + key +
                    "); DELETE FROM title_search WHERE rowid = " + key + "; DELETE FROM conversations WHERE key = " +
                    key + ";");
  }
  if (done) done = commit();
  // Cleared whether or not the deletion succeeded. After success the cached keys would point to
  // deleted rows; after a failure the next lookup just reads them again.
  st_->cached_id.clear();
  st_->cached_message_conversation = 0;
  if (!done) {
    // Also reached when BEGIN itself failed; rollback then sees no open transaction and does
    // nothing.
    rollback();
    return Err(std::move(done).error());
  }
  return true;
}

SqliteResult<int> ConversationStore::schema_version() { return read_schema_version(db_); }

}  // namespace drovelith::history
