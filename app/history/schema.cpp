#include "app/history/schema.hpp"

#include <array>
#include <string>

namespace drovelith::history {

namespace {

// Step n takes a file from version n-1 to n.
constexpr std::array<const char*, 3> kHistorySteps = {
    // 1: conversations, messages in order (the row key is the order), tool calls of a message.
    R"sql(
CREATE TABLE schema_version(version INTEGER NOT NULL);
INSERT INTO schema_version(version) VALUES (0);
CREATE TABLE conversations(
  key INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  title TEXT NOT NULL,
  model TEXT NOT NULL DEFAULT '',
  created_ms INTEGER NOT NULL,
  updated_ms INTEGER NOT NULL);
CREATE INDEX conversations_by_activity ON conversations(updated_ms);
CREATE TABLE messages(
  key INTEGER PRIMARY KEY,
  conversation INTEGER NOT NULL REFERENCES conversations(key) ON DELETE CASCADE,
  message_id TEXT NOT NULL,
  role TEXT NOT NULL,
  content TEXT NOT NULL DEFAULT '',
  tool_call_id TEXT NOT NULL DEFAULT '',
  created_ms INTEGER NOT NULL,
  UNIQUE(conversation, message_id));
CREATE TABLE tool_calls(
  key INTEGER PRIMARY KEY,
  message INTEGER NOT NULL REFERENCES messages(key) ON DELETE CASCADE,
  conversation INTEGER NOT NULL,
  call_id TEXT NOT NULL,
  name TEXT NOT NULL,
  arguments TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  UNIQUE(conversation, call_id));
CREATE INDEX tool_calls_by_message ON tool_calls(message);
)sql",
    // 2: search over titles and user and assistant texts, token usage, and texts that grow: an
    // unfinished text keeps its streamed pieces as rows of their own (appending one costs the same
    // however long the text is) until it is finished and they are joined into its content.
    R"sql(
ALTER TABLE conversations ADD COLUMN input_tokens INTEGER;
ALTER TABLE conversations ADD COLUMN output_tokens INTEGER;
ALTER TABLE messages ADD COLUMN finished INTEGER NOT NULL DEFAULT 1;
CREATE TABLE message_parts(
  key INTEGER PRIMARY KEY,
  message INTEGER NOT NULL REFERENCES messages(key) ON DELETE CASCADE,
  text TEXT NOT NULL);
CREATE INDEX message_parts_by_message ON message_parts(message);
CREATE VIRTUAL TABLE message_search USING fts5(text, conversation UNINDEXED, tokenize='trigram');
CREATE VIRTUAL TABLE title_search USING fts5(title, tokenize='trigram');
INSERT INTO message_search(rowid, text, conversation)
  SELECT key, content, conversation FROM messages WHERE role IN ('user', 'assistant') AND content <> '';
INSERT INTO title_search(rowid, title) SELECT key, title FROM conversations;
)sql",
    // 3: the last one and two characters of every indexed text and title, kept by triggers, and
    // the index's lists of pieces. A term of one or two characters occurs in a text either at the
    // start of one of its three-character pieces or among its last two characters, so a short
    // term found in none of these occurs nowhere, which is known without reading every text.
    R"sql(
CREATE TABLE message_ends(
  key INTEGER PRIMARY KEY REFERENCES messages(key) ON DELETE CASCADE,
  last1 TEXT NOT NULL,
  last2 TEXT NOT NULL);
CREATE INDEX message_ends_by_last1 ON message_ends(last1);
CREATE INDEX message_ends_by_last2 ON message_ends(last2);
CREATE TABLE title_ends(
  key INTEGER PRIMARY KEY REFERENCES conversations(key) ON DELETE CASCADE,
  last1 TEXT NOT NULL,
  last2 TEXT NOT NULL);
CREATE INDEX title_ends_by_last1 ON title_ends(last1);
CREATE INDEX title_ends_by_last2 ON title_ends(last2);
CREATE TRIGGER message_ends_on_insert AFTER INSERT ON messages
  WHEN new.finished = 1 AND new.role IN ('user', 'assistant') AND new.content <> ''
  BEGIN
    INSERT OR REPLACE INTO message_ends VALUES (new.key, lower(substr(new.content, -1)), lower(substr(new.content, -2)));
  END;
CREATE TRIGGER message_ends_on_update AFTER UPDATE OF finished, content ON messages
  WHEN new.finished = 1 AND new.role IN ('user', 'assistant') AND new.content <> ''
  BEGIN
    INSERT OR REPLACE INTO message_ends VALUES (new.key, lower(substr(new.content, -1)), lower(substr(new.content, -2)));
  END;
CREATE TRIGGER title_ends_on_insert AFTER INSERT ON conversations WHEN new.title <> ''
  BEGIN
    INSERT OR REPLACE INTO title_ends VALUES (new.key, lower(substr(new.title, -1)), lower(substr(new.title, -2)));
  END;
CREATE TRIGGER title_ends_on_rename AFTER UPDATE OF title ON conversations
  BEGIN
    DELETE FROM title_ends WHERE key = new.key;
    INSERT INTO title_ends SELECT new.key, lower(substr(new.title, -1)), lower(substr(new.title, -2)) WHERE new.title <> '';
  END;
INSERT INTO message_ends
  SELECT key, lower(substr(content, -1)), lower(substr(content, -2)) FROM messages
  WHERE finished = 1 AND role IN ('user', 'assistant') AND content <> '';
INSERT INTO title_ends SELECT key, lower(substr(title, -1)), lower(substr(title, -2)) FROM conversations WHERE title <> '';
CREATE VIRTUAL TABLE message_pieces USING fts5vocab(message_search, 'instance');
CREATE VIRTUAL TABLE title_pieces USING fts5vocab(title_search, 'instance');
)sql",
};

}  // namespace

SqliteResult<int> read_schema_version(Database& db) {
  auto tables = db.scalar("SELECT count(*) FROM sqlite_master");
  if (!tables) return Err(std::move(tables).error());
  if (tables->value_or(0) == 0) return 0;
  auto has_version = db.scalar("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_version'");
  if (!has_version) return Err(std::move(has_version).error());
  if (has_version->value_or(0) == 0) {
    return Err(SqliteError{SQLITE_NOTADB, "the file holds tables but no schema version"});
  }
  auto version = db.scalar("SELECT version FROM schema_version");
  if (!version) return Err(std::move(version).error());
  if (!*version) return Err(SqliteError{SQLITE_CORRUPT, "the schema version is missing"});
  return static_cast<int>(**version);
}

SqliteResult<void> migrate(Database& db, int target) {
  auto current = read_schema_version(db);
  if (!current) return Err(std::move(current).error());
  if (*current > target) {
    return Err(SqliteError{SQLITE_CANTOPEN, "the file's schema version " + std::to_string(*current) +
                                                " is newer than this program's " + std::to_string(target)});
  }
  for (int version = *current + 1; version <= target; ++version) {
    if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) return begun;
    auto step = db.exec(kHistorySteps.at(static_cast<std::size_t>(version - 1)));
    if (step) step = db.exec("UPDATE schema_version SET version = " + std::to_string(version));
    if (step) step = db.exec("COMMIT");
    if (!step) {
      (void)db.exec("ROLLBACK");
      return step;
    }
  }
  return {};
}

}  // namespace drovelith::history
